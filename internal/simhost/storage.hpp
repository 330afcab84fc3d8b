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

namespace kel::simhost {

// Tag id to its saved value as JSON text.
using ValueMap = std::map<int64_t, std::string>;

// Stores the machine's port and sets its update time to now; store::NotFound() when no
// machine was changed.
kel::Err SetMachinePort(const core::Context& ctx, store::Q& q, int64_t machineID, int64_t port);

// The ids of the setting "demo_plant" (its key "machineIds"). A missing setting, or one
// that does not read as such a list, is the empty set; only a failed read is an error.
Result<std::set<int64_t>> DemoMachines(const core::Context& ctx, store::Q& q);

// The saved values of the machine's tags, as the database writes the JSON.
Result<ValueMap> InternalValues(const core::Context& ctx, store::Q& q, int64_t machineID);

// Stores every value (JSON text) with the time of the change, in one statement; a value
// equal to the stored one keeps its time. Values of tags that no longer exist are left
// out, so one deleted tag cannot keep the others from being saved.
kel::Err SaveInternalValues(const core::Context& ctx, store::Q& q, const ValueMap& values);

}  // namespace kel::simhost
