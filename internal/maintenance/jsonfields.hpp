// JSON output helpers the plan and work order files share.
#pragma once

#include <optional>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::maintenance::detail {

// k with v's value, or null when v is empty.
template <class T>
void opt(core::JsonWriter& w, std::string_view k, const std::optional<T>& v) {
  w.Key(k);
  if (v)
    w.Value(*v);
  else
    w.Null();
}
inline void optTime(core::JsonWriter& w, std::string_view k,
                    const std::optional<core::WallTime>& v) {
  w.Key(k);
  if (v)
    w.String(core::FormatTime(*v));
  else
    w.Null();
}

}  // namespace kel::maintenance::detail
