// The one reader of a plan's or a work order's stored instants.
#pragma once

#include <optional>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/store/db.hpp"

namespace kel::maintenance::detail {

// An instant another program stored outside the server's range reads as none, so its row
// stays readable and can be mended; unread notes the column for the read's warning.
inline std::optional<core::WallTime> instant(const store::LenientTime& t, std::string_view column,
                                             int64_t id, store::UnreadableRows& unread) {
  unread.Blank(t, column, id);
  return t.Value;
}

}  // namespace kel::maintenance::detail
