/*
 * Builds one SQL condition and grows the caller's argument list, whose new size then numbers the
 * added placeholder.
 */
#include "internal/store/history.hpp"

#include <fmt/format.h>

namespace kel::store {

Result<std::string> NotSkippedSQL(std::string_view column, Args& args) {
  auto q = QuoteIdent(column);
  if (!q) return q.err();
  args.emplace_back(std::string(column));
  return fmt::format(" AND ({} IS NOT NULL OR jsonb_exists(_quality, ${}))", *q, args.size());
}

}  // namespace kel::store
