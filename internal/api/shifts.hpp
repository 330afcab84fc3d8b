// The plant's shift list as every shift rule reads it: the setting "shifts" when it is
// valid, else three shifts A, B and C from 06:00, 14:00 and 22:00.
#pragma once

#include <vector>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/context.hpp"

namespace kel::store {
class Q;
}

namespace kel::api {

// Never fails: a missing, unreadable or invalid setting gives the default list.
std::vector<aggregate::ShiftDef> Shifts(const core::Context& ctx, store::Q& q);

}  // namespace kel::api
