// The exchange step: the tag-reference routes, the tag list, the tag tree, and the page
// rewrite that the machine routes call after a rename.
#pragma once

#include <memory>

#include "internal/api/exchange/exchange.hpp"
#include "internal/api/machines/machines.hpp"
#include "internal/app/steps.hpp"

namespace kel::app {

// After WirePages: the routes over the page service, the pool and the catalog,
// registered on s.routes. The caller keeps the value for the run.
std::unique_ptr<api::ExchangeRoutes> WireExchange(const StepEnv& env, runState& s);

// For MachineDeps::renamePages: rewrites pages and symbols once the page service exists
// (s.pages is read at each call, so the machine routes may be built first).
api::PageRenamer PageRenamerFor(runState& s, core::Logger log);

}  // namespace kel::app
