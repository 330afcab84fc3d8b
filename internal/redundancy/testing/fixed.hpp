// The pair secret and the start time the redundancy tests share.
#pragma once

#include <chrono>
#include <string>

#include "internal/core/clock.hpp"

namespace kel::redundancy::testing {

inline const std::string kSecret = "0123456789abcdef0123456789abcdef";
inline const core::WallTime t0 = core::WallTime(std::chrono::seconds(1767225600));

}  // namespace kel::redundancy::testing
