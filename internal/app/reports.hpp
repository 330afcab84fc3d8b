// The report part of the run.
#pragma once

#include <memory>

#include "internal/api/reports/reports.hpp"
#include "internal/app/state.hpp"
#include "internal/reports/runner.hpp"

namespace kel::app {

struct reportState {
  std::unique_ptr<reports::Runner> runner;
  std::unique_ptr<api::ReportRoutes> routes;
};

// After the API server, the accounts, the notifier and the page service: the report
// runner as the managed service "reports" and the report routes.
Err StartReports(const StepEnv& env, runState& s);

}  // namespace kel::app
