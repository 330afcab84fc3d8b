// The page service object: construction, the listener and the shared state.
#include "internal/pages/service.hpp"

#include "internal/pages/editrun.hpp"

namespace kel::pages {

Service::Service(store::Pool& db, catalog::Catalog* cat, core::Logger log, const core::Clock& clock)
    : db_(db),
      cat_(cat),
      log_((log.Valid() ? log : core::DefaultLogger()).With({{"module", "pages"}})),
      clock_(clock) {}

Service::~Service() = default;

std::unique_ptr<Service> NewService(store::Pool& db, catalog::Catalog* cat, core::Logger log,
                                    const core::Clock& clock) {
  return std::make_unique<Service>(db, cat, std::move(log), clock);
}

}  // namespace kel::pages
