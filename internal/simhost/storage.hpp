// What the simulator host keeps in the database itself: the port a moved machine got,
// the machine list of the demo plant, and the saved values of retentive internal tags.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"
#include "internal/store/tags.hpp"

namespace kel::simhost {

// Tag id to its saved value as JSON text; read and saved through the store.
using ValueMap = store::InternalValueMap;
using store::InternalValues;
using store::SaveInternalValues;

// Stores the machine's port and sets its update time to now; store::NotFound() when no
// machine was changed.
kel::Err SetMachinePort(const core::Context& ctx, store::Q& q, int64_t machineID, int64_t port);

// The ids of the setting "demo_plant" (its key "machineIds"). A missing setting, or one
// that does not read as such a list, is the empty set; only a failed read is an error.
Result<std::set<int64_t>> DemoMachines(const core::Context& ctx, store::Q& q);

}  // namespace kel::simhost
