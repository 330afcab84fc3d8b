// The exchange step over the page service, the pool and the catalog.
#include "internal/app/exchange.hpp"

#include "internal/app/logging.hpp"
#include "internal/app/pages.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/store.hpp"
#include "internal/tablelog/manager.hpp"

namespace kel::app {

std::unique_ptr<api::ExchangeRoutes> WireExchange(const StepEnv&, runState& s) {
  api::ExchangeDeps d;
  d.db = &s.st->Pool();
  d.pages = s.pages ? s.pages->svc.get() : nullptr;
  d.cat = s.cat.get();
  // After an applied import: simulated machines start, machines are announced, and the
  // logging manager (queued while it is stopped) picks up each created table.
  d.ensureSimulators = [&s](const core::Context& ctx) {
    if (s.machines) s.machines->ensureSimulators(ctx);
  };
  d.machineChanged = [&s](const core::Context&, int64_t id) { s.server->machineChanged(id); };
  d.tableChanged = [&s](const core::Context&, int64_t id) {
    if (s.logging && s.logging->manager) s.logging->manager->TableChanged(id);
  };
  // This server is no member of a redundant pair (the command line refuses one).
  auto routes = std::make_unique<api::ExchangeRoutes>(*s.server, std::move(d));
  routes->Register(s.routes);
  return routes;
}

api::PageRenamer PageRenamerFor(runState& s, core::Logger log) {
  return [&s, log](const core::Context& ctx,
                   const std::vector<api::Rename>& renames) -> api::RenameOutcome {
    pages::Service* svc = s.pages ? s.pages->svc.get() : nullptr;
    std::vector<pages::Rename> list;
    list.reserve(renames.size());
    // A machine name has no dot; a tag path always has one.
    for (const api::Rename& r : renames)
      list.push_back({r.From, r.To, r.From.find('.') == std::string::npos});
    api::FollowOutcome out = api::followRenames(ctx, svc, log, std::move(list));
    return {std::move(out.notices), std::move(out.warnings)};
  };
}

}  // namespace kel::app
