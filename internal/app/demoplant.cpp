// The demo plant step: the package over the machines area's addSimulated, the API server's
// machine change, the simulator host, the page service, the catalogue, the notifier, the
// alarm engine and the logging manager; its routes over the package.
#include "internal/api/demoplant/demoplant.hpp"
#include "internal/api/machines/machines.hpp"
#include "internal/app/alarms.hpp"
#include "internal/app/logging.hpp"
#include "internal/app/pages.hpp"
#include "internal/app/steps.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/demoplant/plant.hpp"
#include "internal/notify/notify.hpp"
#include "internal/simhost/host.hpp"
#include "internal/store/store.hpp"
#include "internal/tablelog/manager.hpp"

namespace kel::app {

void StartDemoPlant(const StepEnv& env, runState& s) {
  demoplant::Deps d;
  d.db = &s.st->Pool();
  d.sim = s.sim.get();
  d.pages = s.pages ? s.pages->svc.get() : nullptr;
  d.catalog = s.cat.get();
  if (notify::Notifier* n = s.notifier.get())
    d.setQuietMachines = [n](const std::vector<int64_t>& ids) { n->SetQuietMachines(ids); };
  if (api::AlarmDefsSignal* a = s.alarms ? s.alarms->signal.get() : nullptr)
    d.defsChanged = [a] { a->DefsChanged(); };
  if (s.logging && s.logging->manager) {
    tablelog::Manager* m = s.logging->manager.get();
    d.tables = [m]() -> tablelog::Tables* { return m; };
  }
  api::MachineRoutes* machines = s.machines.get();
  d.addSimulated = [machines](const core::Context& ctx, std::string_view actor,
                              const std::function<Result<simhost::Launched>()>& launch,
                              model::Machine m) {
    return machines->addSimulated(ctx, actor, launch, std::move(m));
  };
  api::Server* srv = s.server.get();
  d.machineChanged = [srv](int64_t id) { srv->machineChanged(id); };
  d.log = env.log.With({{"module", "demoplant"}});
  s.demoPlant = std::make_unique<demoplant::Plant>(std::move(d));
  s.demoPlantRoutes = std::make_unique<api::DemoPlant>(*s.server, *s.demoPlant);
  s.demoPlantRoutes->Register(s.routes);
}

}  // namespace kel::app
