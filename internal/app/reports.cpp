// The report part of the run: the runner over the pool, the catalog, the reports folder
// of the home folder and the local zone, mailing through the notifier, as the managed
// service "reports", and the report routes.
#include <filesystem>

#include "internal/aggregate/aggregate.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/reports/reports.hpp"
#include "internal/api/shifts.hpp"
#include "internal/app/pages.hpp"
#include "internal/app/reports.hpp"
#include "internal/app/steps.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/notify/notify.hpp"
#include "internal/reports/runner.hpp"
#include "internal/services/services.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

namespace fs = std::filesystem;

Err StartReports(const StepEnv& env, runState& s) {
  store::Pool& pool = s.st->Pool();
  auto zone = aggregate::LocalZone();
  if (!zone) return Err::Wrap(zone.err(), "report time zone");
  s.reports = std::make_unique<reportState>();
  auto r = std::make_unique<reports::Runner>();
  r->DB = &pool;
  r->Cat = s.cat.get();
  r->Dir = (fs::path(env.dataDir).parent_path() / "reports").string();
  r->Loc = *zone;
  r->Log = env.log.With({{"module", "reports"}});
  r->Grace = std::chrono::seconds(120);
  r->Shifts = [&pool](const core::Context& ctx) { return api::Shifts(ctx, pool); };
  if (notify::Notifier* n = s.notifier.get()) {
    r->Mail = [n](const core::Context& ctx, const std::vector<std::string>& to,
                  std::string_view subject, std::string_view body,
                  const std::vector<reports::Attachment>& files) {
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
  s.reports->runner = std::move(r);
  reports::Runner& runner = *s.reports->runner;
  if (Err e = s.manager->Add("reports", [&runner](const core::Context& c) { runner.Run(c); }))
    return e;
  s.reports->routes = std::make_unique<api::ReportRoutes>(
      *s.server, api::ReportDeps{&pool, &runner, s.accounts.get()});
  s.reports->routes->Register(s.routes);
  return {};
}

}  // namespace kel::app
