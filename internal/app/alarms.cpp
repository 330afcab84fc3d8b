// The alarm step: the engine is built and loaded once the catalog is, and wired to the
// live channel, the API and the service manager once those exist.
#include "internal/app/alarms.hpp"

#include "internal/api/hub.hpp"
#include "internal/app/steps.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/live/live.hpp"
#include "internal/services/services.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

Err StartAlarms(const StepEnv& env, runState& s) {
  // 27. The engine over the pool, the live cache and the catalog.
  s.alarms = std::make_unique<alarmState>();
  alarmState& a = *s.alarms;
  a.engine = alarms::Engine::New(s.st->Pool(), *s.cache, *s.cat, env.log);
  if (Err e = a.engine->Load(env.ctx)) return Err::Wrap(e, "load alarms");
  a.signal = std::make_unique<AlarmSignal>(*a.engine);
  return {};
}

Err WireAlarms(const StepEnv& env, runState& s) {
  alarmState& a = *s.alarms;
  api::Hub& hub = *s.hub;
  a.engine->SetNotifier([&hub] { hub.AlarmsChanged(); });
  const catalog::Catalog& cat = *s.cat;
  api::AlarmDeps d;
  d.db = &s.st->Pool();
  d.engine = a.engine.get();
  d.catalog = [&cat] { return cat.Snapshot(); };
  d.hub = &hub;
  // No access view yet: only administrators see alarms.
  a.routes = std::make_unique<api::AlarmRoutes>(*s.server, std::move(d));
  // 36. The alarm audio of the runtime settings.
  if (Err e = a.routes->LoadAlarmAudio(env.ctx)) return Err::Wrap(e, "load alarm audio settings");
  a.routes->Register(s.routes);
  // 38. The managed service.
  alarms::Engine& eng = *a.engine;
  AddLater(s, "alarms", [&eng](const core::Context& c) { eng.Run(c); });
  return {};
}

}  // namespace kel::app
