// The exchange step over the page service, the pool and the catalog.
#include "internal/app/exchange.hpp"

#include "internal/app/pages.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

std::unique_ptr<api::ExchangeRoutes> WireExchange(const StepEnv&, runState& s) {
  api::ExchangeDeps d;
  d.db = &s.st->Pool();
  d.pages = s.pages ? s.pages->svc.get() : nullptr;
  d.cat = s.cat.get();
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
