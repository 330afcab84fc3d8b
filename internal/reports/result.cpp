/*
 * Settles the small rules behind a computed report: its colour, the text of a number, the kind of
 * chart and when logging began. The first three depend only on the values at hand. loggingBegan
 * also queries the data tables and returns any error to its caller.
 */
#include "internal/reports/result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

namespace kel::reports {

std::string Branding::color() const {
  std::string_view c = Color;
  if (!c.empty() && c[0] == '#') c.remove_prefix(1);
  if (c.size() != 6 ||
      !std::all_of(c.begin(), c.end(), [](unsigned char ch) { return std::isxdigit(ch) != 0; }))
    return "2B2A27";
  std::string out(c);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

std::string format(std::optional<double> v, int decimals) {
  if (!v || std::isnan(*v)) return {};
  // A count outside 0 to 10 moves to the nearer bound, so -1 prints 2.6 as 3.
  return fmt::format("{:.{}f}", *v, std::clamp(decimals, 0, 10));
}

std::string Result::ChartKind() const { return Rows.size() <= 8 ? "bar" : "line"; }

kel::Result<std::optional<core::WallTime>> loggingBegan(
    const core::Context& ctx, store::Q& q,
    const std::vector<std::pair<std::string, std::optional<core::WallTime>>>& logged,
    core::WallTime from) {
  std::optional<core::WallTime> first;
  for (const auto& [table, t] : logged)
    if (t && (!first || *t < *first)) first = t;
  // Without a first value inside the period, the answer is none and no query runs.
  if (!first || *first <= from) return std::optional<core::WallTime>();
  // Columns of one table share its rows: each table is asked once.
  std::set<std::string_view> asked;
  for (const auto& [table, t] : logged) {
    if (!asked.insert(table).second) continue;
    // A table name cannot be a bound parameter like $1, so it is quoted into the statement.
    auto name = store::QuoteIdent("data", table);
    if (!name) return name.err();
    bool older = false;
    if (kel::Err e =
            q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM " + *name + " WHERE ts < $1)", {from})
                .Scan(older))
      return e;
    // Logged before the period: the empty rows are a gap, not the start.
    if (older) return std::optional<core::WallTime>();
  }
  return first;
}

}  // namespace kel::reports
