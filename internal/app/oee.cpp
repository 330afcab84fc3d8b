// The OEE step: its routes read the pool and the live cache; it runs no service.
#include "internal/app/oee.hpp"

#include "internal/aggregate/aggregate.hpp"
#include "internal/live/live.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

Err StartOEE(const StepEnv&, runState& s) {
  auto zone = aggregate::LocalZone();
  if (!zone) return Err::Wrap(zone.err(), "local time zone");
  api::OEEDeps d;
  d.db = &s.st->Pool();
  d.loc = *zone;
  if (const live::Cache* c = s.cache.get()) d.latest = [c](int64_t id) { return c->Latest(id); };
  s.oee = std::make_unique<api::OEERoutes>(*s.server, std::move(d));
  s.oee->Register(s.routes);
  return {};
}

}  // namespace kel::app
