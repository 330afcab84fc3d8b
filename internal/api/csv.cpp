/*
 * Passes numbers through unchanged, guards all other text for CSV cells and undoes that guard on
 * reading.
 */
#include "internal/api/csv.hpp"

#include "internal/recipes/csv.hpp"
#include "internal/recipes/safecell.hpp"

namespace kel::api {

std::string csvSafe(std::string_view s) {
  if (csvNumber(s)) return std::string(s);
  return recipes::SafeCell(s);
}

std::string csvUnsafe(std::string_view s) { return recipes::unsafeCell(s); }

}  // namespace kel::api
