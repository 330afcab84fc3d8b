// The maintenance step: the job raises work orders from due plans and announces them
// through the notifier; it runs as a managed service without a stop guard.
#include "internal/app/maintenance.hpp"

#include "internal/aggregate/aggregate.hpp"
#include "internal/app/steps.hpp"
#include "internal/notify/notify.hpp"
#include "internal/services/services.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

Err StartMaintenance(const StepEnv& env, runState& s) {
  auto zone = aggregate::LocalZone();
  if (!zone) return Err::Wrap(zone.err(), "local time zone");
  s.maintenance = std::make_unique<maintenanceState>();
  maintenanceState& m = *s.maintenance;
  m.log = env.log.With({{"module", "maintenance"}});
  m.job = std::make_unique<maintenance::Job>();
  maintenance::Job& j = *m.job;
  j.DB = &s.st->Pool();
  j.Log = &m.log;
  j.Loc = *zone;
  if (notify::Notifier* n = s.notifier.get())
    j.Notify = [n](std::string_view title, std::string_view body) { n->Maintenance(title, body); };
  m.routes = std::make_unique<api::MaintenanceRoutes>(*s.server,
                                                      api::MaintenanceDeps{&s.st->Pool(), *zone});
  m.routes->Register(s.routes);
  // 38. The managed service, without a stop guard.
  AddLater(s, "maintenance", [&j](const core::Context& c) { j.Run(c); });
  return {};
}

}  // namespace kel::app
