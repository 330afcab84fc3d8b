// The energy part of the run: the daily target watcher as the managed service "energy"
// and the energy routes.
#pragma once

#include <memory>

#include "internal/api/energy/energy.hpp"
#include "internal/app/state.hpp"
#include "internal/core/log.hpp"
#include "internal/energy/watcher.hpp"

namespace kel::app {

struct energyState {
  core::Logger log;  // module "energy"
  std::unique_ptr<energy::Watcher> watcher;
  std::unique_ptr<api::EnergyRoutes> routes;
};

// After the notifier and the API server: the watcher over the pool in the local zone,
// mailing through the notifier, its service "energy" and the routes.
Err StartEnergy(const StepEnv& env, runState& s);

}  // namespace kel::app
