// The redundancy routes of the run. The pair's runtime registers itself with the API
// server as its Redundancy; without one these routes say this server is no pair.
#include "internal/api/redundancy/redundancy.hpp"
#include "internal/app/steps.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

void StartRedundancyRoutes(runState& s) {
  s.redundancyRoutes =
      std::make_unique<api::RedundancyRoutes>(*s.server, api::RedundancyDeps{&s.st->Pool()});
  s.redundancyRoutes->Register(s.routes);
}

}  // namespace kel::app
