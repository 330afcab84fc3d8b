// RFC 3339 text of instants in UTC with the fraction of a second trimmed of trailing
// zeros (none when whole): the form of every time the API writes and the audit hashes.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"

namespace kel::core {

std::string FormatTime(WallTime t);
// The same in the local zone with its offset ("Z" for a zero offset).
std::string FormatLocalTime(WallTime t);
// Reads RFC 3339 text with any zone offset (up to nanoseconds) as a UTC instant.
Result<WallTime> ParseTime(std::string_view s);

}  // namespace kel::core
