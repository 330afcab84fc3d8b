// RFC 3339 text of instants in UTC with the fraction of a second trimmed of trailing
// zeros (none when whole): the form of every time the API writes and the audit hashes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"

namespace kel::core {

std::string FormatTime(WallTime t);
// FormatTime of t, or nothing when t is empty.
std::optional<std::string> FormatOptionalTime(const std::optional<WallTime>& t);
// The same in the local zone with its offset ("Z" for a zero offset).
std::string FormatLocalTime(WallTime t);
// The instants the server takes in, stores and reads back: from 1678-01-01T00:00:00Z up to,
// not including, 2262-01-01T00:00:00Z (UTC). The clock counts nanoseconds in 64 bits
// (1677-09-21 to 2262-04-11): whole years inside that leave room for a zone's offset and
// for a bucket or interval step at either end. PostgreSQL (microseconds, 4713 BC to 294276)
// and the browser's Date hold far more, so every layer holds this range.
inline constexpr WallTime kTimeRangeStart{std::chrono::seconds(-9'214'560'000)};
inline constexpr WallTime kTimeRangeEnd{std::chrono::seconds(9'214'646'400)};
constexpr bool InTimeRange(WallTime t) { return t >= kTimeRangeStart && t < kTimeRangeEnd; }
// t moved into the range (its last microsecond at the end).
WallTime ClampToTimeRange(WallTime t);

// Reads RFC 3339 text with any zone offset (up to nanoseconds) as a UTC instant. Text
// that reads but names an instant outside the range above fails with an error that Is
// ErrTimeOutOfRange.
Result<WallTime> ParseTime(std::string_view s);

// The refusal of an instant outside the range.
const Err& ErrTimeOutOfRange();
// The field message for that refusal, after the field's name: "<name> " + this.
inline constexpr std::string_view kTimeRangeMessage =
    "must be a date from 1678-01-01 to 2261-12-31";

}  // namespace kel::core
