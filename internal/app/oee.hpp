// The OEE part of the run: the views and set-up routes over the pool, the local zone and
// the live cache.
#pragma once

#include <memory>

#include "internal/api/oee/oee.hpp"
#include "internal/app/state.hpp"

namespace kel::app {

// After the API server and the live cache: the OEE routes.
Err StartOEE(const StepEnv& env, runState& s);

}  // namespace kel::app
