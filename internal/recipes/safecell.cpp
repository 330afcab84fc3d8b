/*
 * Guards export cells by their first character alone: -5 becomes '-5, while an empty cell stays
 * empty.
 */
#include "internal/recipes/safecell.hpp"

namespace kel::recipes {

bool FormulaStart(char c) {
  return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

std::string SafeCell(std::string_view cell) {
  if (!cell.empty() && FormulaStart(cell[0])) return "'" + std::string(cell);
  return std::string(cell);
}

}  // namespace kel::recipes
