// The data tables area of the API over the database pool. The logging manager is
// attached by the service "logging" while it runs (logging.cpp).
#include "internal/api/datatables/datatables.hpp"
#include "internal/api/api.hpp"
#include "internal/app/steps.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

void StartDataTables(const StepEnv&, runState& s) {
  s.dataTables = std::make_unique<api::DataTables>(*s.server, api::DataTableDeps{&s.st->Pool()});
  s.dataTables->Register(s.routes);
}

}  // namespace kel::app
