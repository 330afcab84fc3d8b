// RFC 3339 text of instants in UTC, with the fraction of a second trimmed of trailing
// zeros (none when whole), as the API writes every time.
#pragma once

#include <string>

#include "internal/core/clock.hpp"

namespace kel::services {

std::string FormatTime(core::WallTime t);

}  // namespace kel::services
