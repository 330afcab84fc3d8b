/*
 * Turns optional query parameters into typed values and answers the 422 itself when the text is
 * bad. A caller gets either a value to use or an empty result after which it must only return;
 * with timeParam the ok flag separates a refusal from an absent parameter. tableStatus is
 * independent of these and indexes the logging states by table id.
 */
#include "internal/api/params.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>

#include "internal/api/respond.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::api {

std::optional<core::WallTime> timeParam(Response& w, const Request& r, std::string_view name,
                                        bool& ok) {
  ok = true;
  const std::string v = r.Query(name);
  if (v.empty()) return std::nullopt;
  Result<core::WallTime> t = core::ParseTime(v);
  if (!t) {
    ok = false;
    // The range refusal has its own sentence and is tried first; otherwise a well-formed but too
    // distant date would be called malformed.
    if (timeRangeError(w, t.err(), name)) return std::nullopt;
    validationError(w, name,
                    fmt::format("{} must be a date and time like 2026-10-22T08:00:00Z", name));
    return std::nullopt;
  }
  return *t;
}

bool timeRangeError(Response& w, const kel::Err& e, std::string_view field) {
  if (!Is(e, core::ErrTimeOutOfRange())) return false;
  validationError(w, field, fmt::format("{} {}", field, core::kTimeRangeMessage));
  return true;
}

std::optional<int64_t> intParam(Response& w, const Request& r, std::string_view name, int64_t def,
                                int64_t min, int64_t max) {
  const std::string v = r.Query(name);
  if (v.empty()) return def;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be the number: 12x stops at x and is refused, and so is a value too large
  // for 64 bits.
  if (ec != std::errc() || end != v.data() + v.size() || n < min || n > max) {
    validationError(w, name, fmt::format("{} must be a number from {} to {}", name, min, max));
    return std::nullopt;
  }
  return n;
}

std::map<int64_t, tablelog::TableStatus> tableStatus(const tablelog::Tables* tables) {
  std::map<int64_t, tablelog::TableStatus> out;
  if (!tables) return out;
  for (auto& s : tables->Status()) out[s.ID] = std::move(s);
  return out;
}

}  // namespace kel::api
