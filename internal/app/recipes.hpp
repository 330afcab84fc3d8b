// The recipe part of the run: the deviation monitor over the pool, the catalog and the
// live cache, the rules' loader over the write gate, and the managed service "recipes".
#pragma once

#include <memory>

#include "internal/app/state.hpp"
#include "internal/core/log.hpp"
#include "internal/recipes/monitor.hpp"

namespace kel::app {

struct recipeState {
  core::Logger log;  // module "recipes"
  std::unique_ptr<recipes::MonitorCatalog> catalog;
  std::unique_ptr<recipes::MonitorLive> live;
  std::unique_ptr<recipes::Monitor> monitor;
  std::unique_ptr<recipes::Loader> loader;  // the rules' loads
};

// After the write service and the alarms: the monitor, its loader and the managed
// service "recipes".
Err StartRecipes(const StepEnv& env, runState& s);

}  // namespace kel::app
