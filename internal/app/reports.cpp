// The report part of the run: the runner over the pool, the catalog, the reports folder
// of the home folder and the local zone, mailing through the notifier, as the managed
// service "reports", and the report routes.
#include <filesystem>

#include "internal/aggregate/aggregate.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/reports/reports.hpp"
#include "internal/api/shifts.hpp"
#include "internal/app/history.hpp"
#include "internal/app/pages.hpp"
#include "internal/app/reports.hpp"
#include "internal/app/steps.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/energy/summary.hpp"
#include "internal/live/live.hpp"
#include "internal/notify/notify.hpp"
#include "internal/reports/runner.hpp"
#include "internal/reports/utilities.hpp"
#include "internal/services/services.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

namespace fs = std::filesystem;

// Checks which dashboards a user may see and sets up reporting: a runner with its data sources,
// its background job and the report and dashboard routes. The access object is built first,
// because the history routes also use it to decide about tables. StartReports needs the store and
// server in the run state; notifier, pages, live cache, accounts and history are optional, and
// each missing one just leaves its hook unset or its routes unregistered.
Result<std::optional<std::vector<int64_t>>> DashboardsOf::VisibleTables(const core::Context& ctx,
                                                                        const api::User& u,
                                                                        int64_t id) const {
  auto d = dashboards::Get(ctx, *db_, id, dashboards::DashboardUser{u.ID, u.Username, u.Role});
  if (!d) {
    // A dashboard that is not found gives an empty optional, not an error. That differs from a
    // visible dashboard without tables, which gives an empty list.
    if (kel::Is(d.err(), store::NotFound())) return std::optional<std::vector<int64_t>>{};
    return d.err();
  }
  const std::set<int64_t> t = d->Definition.Tables();
  return std::optional<std::vector<int64_t>>(std::vector<int64_t>(t.begin(), t.end()));
}

// Same lookup as VisibleTables, reduced to yes or no: not found means false, and other failures
// are passed on so that they are not mistaken for a denial.
Result<bool> DashboardsOf::Visible(const core::Context& ctx, int64_t dashboardID, int64_t userID,
                                   std::string_view username, std::string_view role) {
  auto d =
      dashboards::Get(ctx, *db_, dashboardID,
                      dashboards::DashboardUser{userID, std::string(username), std::string(role)});
  if (!d) {
    if (kel::Is(d.err(), store::NotFound())) return false;
    return d.err();
  }
  return true;
}

Err StartReports(const StepEnv& env, runState& s) {
  store::Pool& pool = s.st->Pool();
  auto zone = aggregate::LocalZone();
  if (!zone) return Err::Wrap(zone.err(), "report time zone");
  s.reports = std::make_unique<reportState>();
  s.reports->access = std::make_unique<DashboardsOf>(pool);
  if (s.history && s.history->routes)
    s.history->routes->RegisterReports(s.routes, s.reports->access.get());
  auto r = std::make_unique<reports::Runner>();
  r->DB = &pool;
  r->Cat = s.cat.get();
  // The reports folder lies beside the data folder, not in it: a dataDir of "/srv/app/data" gives
  // "/srv/app/reports".
  r->Dir = (fs::path(env.dataDir).parent_path() / "reports").string();
  r->Loc = *zone;
  r->Log = env.log.With({{"module", "reports"}});
  r->Grace = std::chrono::seconds(120);
  r->Shifts = [&pool](const core::Context& ctx) { return api::Shifts(ctx, pool); };
  if (notify::Notifier* n = s.notifier.get()) {
    r->Mail = [n](const core::Context& ctx, const std::vector<std::string>& to,
                  std::string_view subject, std::string_view body,
                  const std::vector<reports::Attachment>& files) {
      // The runner and the notifier have attachment types of their own, so each file is carried
      // over field by field.
      std::vector<notify::Attachment> att;
      att.reserve(files.size());
      for (const auto& f : files) att.push_back(notify::Attachment{f.Name, f.Type, f.Data});
      return n->MailFiles(ctx, to, subject, body, att);
    };
  }
  if (s.pages && s.pages->svc) {
    pages::Service* ps = s.pages->svc.get();
    r->Logo = [ps](const core::Context& ctx, std::string_view id) {
      return ps->AssetBytes(ctx, id);
    };
  }
  if (const live::Cache* cache = s.cache.get())
    r->Latest = [cache](int64_t tag) -> std::optional<decode::Value> {
      auto v = cache->Latest(tag);
      // A value of other than good quality counts as no value, so a report does not show a stale
      // or faulty reading as current.
      if (!v || v->Q != live::kGood) return std::nullopt;
      return v->V;
    };
  // The utilities sections read the energy figures of the report's range.
  reports::EnergySummaries() = [](const core::Context& ctx, store::Q& q, core::WallTime from,
                                  core::WallTime to, std::string_view bucket,
                                  const date::time_zone* loc) {
    return energy::Build(ctx, q, from, to, bucket, loc);
  };
  s.reports->runner = std::move(r);
  // Taken after the move into the run state, which owns the runner from here on. The job and both
  // route sets keep pointing at it, so it must outlive them.
  reports::Runner& runner = *s.reports->runner;
  AddLater(s, "reports", [&runner](const core::Context& c) { runner.Run(c); });
  api::ReportDeps rd;
  rd.db = &pool;
  rd.runner = &runner;
  // Without accounts the hook stays empty.
  if (api::Accounts* a = s.accounts.get())
    rd.recheckPassword = [a](const core::Context& ctx, int64_t userID, std::string_view password,
                             std::string_view wrong) {
      return a->RecheckPassword(ctx, userID, password, "password", wrong);
    };
  s.reports->routes = std::make_unique<api::ReportRoutes>(*s.server, std::move(rd));
  s.reports->routes->Register(s.routes);
  s.reports->dashboards = std::make_unique<api::DashboardRoutes>(
      *s.server, api::DashboardDeps{&pool, &runner, s.cache.get()});
  s.reports->dashboards->Register(s.routes);
  return {};
}

}  // namespace kel::app
