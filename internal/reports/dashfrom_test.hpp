// The start of the period the dashboard export tests render.
#pragma once

#include <chrono>

#include "internal/core/clock.hpp"

namespace kel::reports::testing {

inline const core::WallTime kFrom = core::WallTime(std::chrono::seconds(1765700000));

}  // namespace kel::reports::testing
