// The energy step: the watcher mails over-target notices through the notifier and hands
// system notices to its rules; it runs as a managed service without a stop guard.
#include "internal/app/energy.hpp"

#include "internal/aggregate/aggregate.hpp"
#include "internal/app/steps.hpp"
#include "internal/notify/notify.hpp"
#include "internal/services/services.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

Err StartEnergy(const StepEnv& env, runState& s) {
  auto zone = aggregate::LocalZone();
  if (!zone) return Err::Wrap(zone.err(), "local time zone");
  s.energy = std::make_unique<energyState>();
  energyState& e = *s.energy;
  e.log = env.log.With({{"module", "energy"}});
  e.watcher = std::make_unique<energy::Watcher>();
  energy::Watcher& w = *e.watcher;
  w.DB = &s.st->Pool();
  w.Loc = *zone;
  w.Log = &e.log;
  if (notify::Notifier* n = s.notifier.get()) {
    w.Mail = [n](const core::Context& ctx, const std::vector<std::string>& to,
                 std::string_view subject,
                 std::string_view body) { return n->MailFiles(ctx, to, subject, body, {}); };
    w.System = [n](std::string_view title, std::string_view body) { n->System(title, body); };
  }
  e.routes = std::make_unique<api::EnergyRoutes>(*s.server, api::EnergyDeps{&s.st->Pool(), *zone});
  e.routes->Register(s.routes);
  // 38. The managed service, without a stop guard.
  AddLater(s, "energy", [&w](const core::Context& c) { w.Run(c); });
  return {};
}

}  // namespace kel::app
