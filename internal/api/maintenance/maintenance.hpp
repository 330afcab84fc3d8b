// The maintenance routes: the overview, the form choices, the report, the plans and the
// work orders. Supervisors and administrators manage plans; everyone signed in reads
// them and the work orders.
#pragma once

#include <optional>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/maintenance/changes.hpp"
#include "internal/maintenance/workorders.hpp"

namespace date {
class time_zone;
}
namespace kel::store {
class Q;
}

namespace kel::api {

class RouteSet;

struct MaintenanceDeps {
  store::Q* db = nullptr;                // the pool
  const date::time_zone* loc = nullptr;  // the plant's zone; none: the server's
};

class MaintenanceRoutes {
 public:
  // srv and deps must outlive the value.
  MaintenanceRoutes(Server& srv, MaintenanceDeps deps);
  MaintenanceRoutes(const MaintenanceRoutes&) = delete;
  MaintenanceRoutes& operator=(const MaintenanceRoutes&) = delete;

  void Register(RouteSet& s);

  void maintenanceOverview(Response& w, Request& r);
  void maintenanceOptions(Response& w, Request& r);
  void maintenanceReport(Response& w, Request& r);
  void listMaintenancePlans(Response& w, Request& r);
  void getMaintenancePlan(Response& w, Request& r);
  void createMaintenancePlan(Response& w, Request& r);
  void updateMaintenancePlan(Response& w, Request& r);
  void deleteMaintenancePlan(Response& w, Request& r);
  void listWorkOrders(Response& w, Request& r);
  void exportWorkOrders(Response& w, Request& r);
  void createWorkOrder(Response& w, Request& r);
  void getWorkOrder(Response& w, Request& r);
  void updateWorkOrder(Response& w, Request& r);

  // The selection of the list and the export; none after answering.
  std::optional<maintenance::WorkOrderFilter> workOrderFilter(Response& w, const Request& r);

 private:
  Server& srv_;
  MaintenanceDeps d_;
};

// The signed-in user as the maintenance changes take it.
maintenance::Actor maintenanceActor(const Request& r);

// The query parameter as an id: 0 when absent or empty; otherwise it must be a decimal
// integer above 0, else 422 "<name> must be an id" and none.
std::optional<int64_t> optionalID(Response& w, const Request& r, std::string_view name);

}  // namespace kel::api
