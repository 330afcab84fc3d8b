// The maintenance part of the run: the job as the managed service "maintenance".
#pragma once

#include <memory>

#include "internal/app/state.hpp"
#include "internal/core/log.hpp"
#include "internal/maintenance/job.hpp"

namespace kel::app {

struct maintenanceState {
  core::Logger log;  // module "maintenance"
  std::unique_ptr<maintenance::Job> job;
};

// After the notifier: the job over the pool, announcing through the notifier's
// maintenance rules, and its service.
Err StartMaintenance(const StepEnv& env, runState& s);

}  // namespace kel::app
