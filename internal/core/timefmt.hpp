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
// Reads RFC 3339 text with any zone offset (up to nanoseconds) as a UTC instant. Text
// that reads but names an instant the clock cannot hold (it counts nanoseconds in 64
// bits: 1677-09-21 to 2262-04-11) fails with an error that Is ErrTimeOutOfRange.
Result<WallTime> ParseTime(std::string_view s);

// ParseTime's refusal of an instant out of the clock's range.
const Err& ErrTimeOutOfRange();
// The field message for that refusal, after the field's name: "<name> " + this.
inline constexpr std::string_view kTimeRangeMessage = "must be a date between 1970 and 2262";

}  // namespace kel::core
