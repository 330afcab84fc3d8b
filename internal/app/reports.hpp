// The report part of the run.
#pragma once

#include <memory>

#include "internal/api/history/history.hpp"
#include "internal/api/reports/dashboards.hpp"
#include "internal/api/reports/reports.hpp"
#include "internal/api/runtime/runtime.hpp"
#include "internal/app/state.hpp"
#include "internal/reports/runner.hpp"

namespace kel::app {

// The dashboards as the data-table and image routes ask them.
class DashboardsOf final : public api::ReportDashboards, public api::DashboardAccess {
 public:
  explicit DashboardsOf(store::Q& db) : db_(&db) {}
  Result<std::optional<std::vector<int64_t>>> VisibleTables(const core::Context& ctx,
                                                            const api::User& u,
                                                            int64_t id) const override;
  Result<bool> Visible(const core::Context& ctx, int64_t dashboardID, int64_t userID,
                       std::string_view username, std::string_view role) override;

 private:
  store::Q* db_;
};

struct reportState {
  std::unique_ptr<DashboardsOf> access;
  std::unique_ptr<reports::Runner> runner;
  std::unique_ptr<api::ReportRoutes> routes;
  std::unique_ptr<api::DashboardRoutes> dashboards;
};

// After the API server, the accounts, the notifier and the page service: the report
// runner as the managed service "reports", the report routes and the
// report dashboard routes.
Err StartReports(const StepEnv& env, runState& s);

}  // namespace kel::app
