// The recipe part of the run: the deviation monitor over the pool, the catalog and the
// live cache, the rules' loader over the write gate, and the managed service "recipes".
#pragma once

#include <memory>

#include "internal/api/recipes/recipes.hpp"
#include "internal/app/state.hpp"
#include "internal/core/log.hpp"
#include "internal/recipes/monitor.hpp"

namespace kel::app {

struct recipeState {
  core::Logger log;  // module "recipes"
  std::unique_ptr<recipes::MonitorCatalog> catalog;
  std::unique_ptr<recipes::MonitorLive> live;
  std::unique_ptr<recipes::Monitor> monitor;
  std::unique_ptr<api::RecipeAccess> access;
  std::unique_ptr<api::RecipeRoutes> routes;
};

// After the write service, the page view, the API server and the alarms: the monitor,
// its loader, the recipe routes and the managed service "recipes".
Err StartRecipes(const StepEnv& env, runState& s);

}  // namespace kel::app
