#include "internal/api/csv.hpp"

#include "internal/recipes/safecell.hpp"

namespace kel::api {

std::string csvSafe(std::string_view s) {
  if (csvNumber(s)) return std::string(s);
  return recipes::SafeCell(s);
}

std::string csvUnsafe(std::string_view s) {
  if (s.size() >= 2 && s[0] == '\'' && recipes::FormulaStart(s[1])) return std::string(s.substr(1));
  return std::string(s);
}

}  // namespace kel::api
