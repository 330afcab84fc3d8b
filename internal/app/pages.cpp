// The page step: the page service and the access view, loaded before the API serves.
#include "internal/app/pages.hpp"
#include "internal/app/reports.hpp"

#include "internal/aggregate/aggregate.hpp"
#include "internal/api/hub.hpp"
#include "internal/app/alarms.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/notify/notify.hpp"
#include "internal/pages/seed.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

namespace {
constexpr core::Duration kRunsDeadline = std::chrono::seconds(10);
}  // namespace

void PagesListener::PagePublished(std::string_view publicID, int64_t version) {
  if (s_.hub) s_.hub->PagePublished(publicID, version);
}

void PagesListener::PagesChanged(const core::Context& ctx) {
  if (s_.server) s_.server->PagesChanged(ctx);
}

Result<std::vector<api::RotationEntry>> KioskRotationsOf::KioskRotation(const core::Context& ctx,
                                                                        int64_t userID) {
  Result<std::vector<pages::RotationEntry>> got = s_.KioskRotation(ctx, userID);
  if (!got) return got.err();
  std::vector<api::RotationEntry> out;
  out.reserve(got->size());
  for (pages::RotationEntry& e : *got)
    out.push_back({.PageID = std::move(e.PageID), .Seconds = e.Seconds, .Slug = std::move(e.Slug)});
  return out;
}

kel::Err KioskRotationsOf::PutKioskRotation(const core::Context& ctx, const api::Actor& who,
                                            int64_t userID,
                                            const std::vector<api::RotationEntry>& entries) {
  std::vector<pages::RotationEntry> list;
  list.reserve(entries.size());
  for (const api::RotationEntry& e : entries)
    list.push_back({.PageID = e.PageID, .Seconds = e.Seconds, .Slug = {}});
  return s_.PutKioskRotation(ctx, pages::Actor{who.ID, who.Username, who.EditSession}, userID,
                             list);
}

Err StartPages(const StepEnv& env, runState& s) {
  store::Pool& pool = s.st->Pool();
  s.pages = std::make_unique<pageState>();
  pageState& p = *s.pages;
  // 12. The page service (no outside link is allowed until the site's link policy
  // exists) and the access view over it.
  p.svc = pages::NewService(pool, s.cat.get(), env.log);
  // The built-in symbols and the sample page ("seed: ..."), before the view reads them.
  if (Err e = pages::Seed(env.ctx, pool, env.log)) return e;
  p.view = std::make_unique<access::Service>(pool, *s.cat, p.svc.get(), env.log);
  // 13. The view in force before anything is served.
  if (Err e = p.view->Reload(env.ctx)) return Err::Wrap(e, "load pages");
  p.reloader = std::make_unique<AccessReloaderOf>(*p.view);
  p.apiPages = std::make_unique<PageServiceOf>(*p.svc);
  p.tags = std::make_unique<ViewTags>(*p.view);
  p.alarms = std::make_unique<ViewAlarms>(*p.view);
  p.history = std::make_unique<ViewHistory>(*p.view);
  p.rotations = std::make_unique<KioskRotationsOf>(*p.svc);
  s.screenAccess = p.view.get();
  // Arranged before the listeners open, so it runs after they stopped; the database
  // closes later still.
  pages::Service& svc = *p.svc;
  s.end.Add([&svc] {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kRunsDeadline);
    svc.EndAllRuns(ctx);
    cancel();
  });
  return {};
}

Err WirePages(const StepEnv&, runState& s) {
  pageState& p = *s.pages;
  p.listener = std::make_unique<PagesListener>(s);
  p.svc->SetListener(p.listener.get());
  if (s.alarms && s.alarms->routes) s.alarms->routes->SetAccess(p.alarms.get());
  Result<const date::time_zone*> zone = aggregate::LocalZone();
  if (!zone) return Err::Wrap(zone.err(), "local time zone");
  p.aggregates =
      std::make_unique<api::Aggregates>(*s.server, api::AggregateDeps{&s.st->Pool(), *zone});
  p.aggregates->Register(s.routes);
  p.aggregates->SetAccess(p.history.get());
  // The designer's and the operators' routes; notices go to the notifier's digest.
  api::DesignerDeps dd;
  dd.pages = p.svc.get();
  dd.view = p.view.get();
  dd.db = &s.st->Pool();
  dd.changeNotice = [&s](std::string_view line) {
    if (s.notifier) s.notifier->Change(line);
  };
  p.designer = std::make_unique<api::Designer>(*s.server, std::move(dd));
  p.designer->Register(s.routes);
  api::RuntimeDeps rd;
  rd.pages = p.svc.get();
  rd.view = p.view.get();
  rd.cat = s.cat.get();
  rd.db = &s.st->Pool();
  rd.clients = [&s]() -> size_t { return s.hub ? s.hub->Clients() : 0; };
  rd.dashboards = s.reports ? s.reports->access.get() : nullptr;
  p.runtime = std::make_unique<api::Runtime>(*s.server, std::move(rd));
  p.runtime->Register(s.routes);
  return {};
}

}  // namespace kel::app
