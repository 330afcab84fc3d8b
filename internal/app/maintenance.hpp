// The maintenance part of the run: the job as the managed service "maintenance".
#pragma once

#include <memory>

#include "internal/api/maintenance/maintenance.hpp"
#include "internal/app/state.hpp"
#include "internal/core/log.hpp"
#include "internal/maintenance/job.hpp"

namespace kel::app {

struct maintenanceState {
  core::Logger log;  // module "maintenance"
  std::unique_ptr<maintenance::Job> job;
  std::unique_ptr<api::MaintenanceRoutes> routes;  // the overview and the plans
};

// After the notifier: the job over the pool, announcing through the notifier's
// maintenance rules, its service, and the overview and plan routes.
Err StartMaintenance(const StepEnv& env, runState& s);

}  // namespace kel::app
