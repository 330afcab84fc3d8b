// The energy routes: every signed-in user reads meters, tariffs, summaries, the CSV
// export and the recent over-target days; supervisors and administrators edit meters,
// tariffs and the alert settings.
#pragma once

#include <optional>
#include <string>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/core/clock.hpp"

namespace date {
class time_zone;
}
namespace kel::store {
class Q;
}

namespace kel::api {

class RouteSet;

struct EnergyDeps {
  store::Q* db = nullptr;                // the pool
  const date::time_zone* loc = nullptr;  // the plant's zone
};

class EnergyRoutes {
 public:
  // srv and deps must outlive the value.
  EnergyRoutes(Server& srv, EnergyDeps deps);
  EnergyRoutes(const EnergyRoutes&) = delete;
  EnergyRoutes& operator=(const EnergyRoutes&) = delete;

  void Register(RouteSet& s);

  void listEnergyMeters(Response& w, Request& r);
  void listEnergyTariffs(Response& w, Request& r);
  void energySummary(Response& w, Request& r);
  void energyExport(Response& w, Request& r);
  void energyEvents(Response& w, Request& r);
  void energyOptions(Response& w, Request& r);
  void createEnergyMeter(Response& w, Request& r);
  void updateEnergyMeter(Response& w, Request& r);
  void deleteEnergyMeter(Response& w, Request& r);
  void putEnergyTariff(Response& w, Request& r);
  void getEnergySettings(Response& w, Request& r);
  void putEnergySettings(Response& w, Request& r);
  void createEnergyReport(Response& w, Request& r);

  struct period {
    core::WallTime from, to;
    std::string bucket, label;
  };
  // The period of the summary and the export; none after answering.
  std::optional<period> energyPeriod(Response& w, const Request& r);

 private:
  void saveEnergyMeter(Response& w, Request& r, int64_t id);

  Server& srv_;
  EnergyDeps d_;
};

}  // namespace kel::api
