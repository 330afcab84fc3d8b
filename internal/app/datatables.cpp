// The data tables area of the API over the database pool. No logging manager runs in
// this build, so none is attached: snapshots answer that logging is not running and
// every table lists by its own switch.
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
