// The recipe step: the monitor and the rules' loader are built once the catalog, the
// live cache and the write service exist, and the monitor runs as a managed service.
#include "internal/app/recipes.hpp"

#include "internal/access/access.hpp"
#include "internal/app/pages.hpp"
#include "internal/app/steps.hpp"
#include "internal/app/writes.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/live/live.hpp"
#include "internal/services/services.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

namespace {

class catalogAdapter final : public recipes::MonitorCatalog {
 public:
  explicit catalogAdapter(const catalog::Catalog& c) : c_(c) {}
  std::shared_ptr<const catalog::Snapshot> Snapshot() const override { return c_.Snapshot(); }

 private:
  const catalog::Catalog& c_;
};

class liveAdapter final : public recipes::MonitorLive {
 public:
  explicit liveAdapter(const live::Cache& c) : c_(c) {}
  std::optional<live::Value> Latest(int64_t tagID) const override { return c_.Latest(tagID); }
  bool Online(int64_t machineID) const override { return c_.Online(machineID); }

 private:
  const live::Cache& c_;
};

// The recipe routes' machine levels over the access view.
class viewRecipes final : public api::RecipeAccess {
 public:
  explicit viewRecipes(const access::Service& v) : v_(v) {}
  int AlarmLevel(const api::WritePrincipal& u, int64_t tagID, int64_t machineID) const override {
    return v_.AlarmLevel(api::WriteUser(u), tagID, machineID);
  }

 private:
  const access::Service& v_;
};

}  // namespace

Err StartRecipes(const StepEnv& env, runState& s) {
  // 33. The monitor, with the loader of its rules, which reports to it.
  s.recipes = std::make_unique<recipeState>();
  recipeState& r = *s.recipes;
  r.log = env.log.With({{"module", "recipes"}});
  r.catalog = std::make_unique<catalogAdapter>(*s.cat);
  r.live = std::make_unique<liveAdapter>(*s.cache);
  recipes::MonitorDeps md;
  md.DB = &s.st->Pool();
  md.Catalog = r.catalog.get();
  md.Live = r.live.get();
  md.Log = &r.log;
  md.Writes = s.writes->svc.get();
  r.monitor = std::make_unique<recipes::Monitor>(md);
  recipes::Monitor& m = *r.monitor;
  // The routes: the API server holds the monitor through them.
  const catalog::Catalog& cat = *s.cat;
  api::RecipeDeps d;
  d.db = &s.st->Pool();
  d.catalog = [&cat] { return cat.Snapshot(); };
  d.writes = s.writes->svc.get();
  d.monitor = &m;
  d.live = r.live.get();
  r.routes = std::make_unique<api::RecipeRoutes>(*s.server, std::move(d));
  if (s.pages && s.pages->view) {
    r.access = std::make_unique<viewRecipes>(*s.pages->view);
    r.routes->SetAccess(r.access.get());
  }
  r.routes->Register(s.routes);
  // 38. The managed service, without a stop guard.
  AddLater(s, "recipes", [&m](const core::Context& c) { m.Run(c); });
  return {};
}

}  // namespace kel::app
