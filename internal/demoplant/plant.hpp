// The demo plant: an administrator of a trial server loads, with one call, a simulated
// line of three internal machines with a logged data table, alarms, a daily report and a
// published screen, and removes it again. Every part is created and deleted through its
// owning service with its own transaction and audit entry; what exists is recorded under
// the setting "demo_plant", so a removal (or the clean-up of a failed load) deletes
// exactly those parts and counts parts already gone as removed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/model/model.hpp"
#include "internal/pages/service.hpp"
#include "internal/simhost/host.hpp"

namespace kel::store {
class Q;
}
namespace kel::catalog {
class Catalog;
}
namespace kel::tablelog {
class Tables;
}

namespace kel::demoplant {

// The record of what the demo plant created. JSON: createdAt (RFC 3339, UTC), createdBy,
// lineId, machineIds, tableId, alarmIds, pageId, pageSlug, reportId; the ids left out
// when 0, the slug when empty, the two lists always written.
struct demoPlant {
  core::WallTime createdAt{};
  std::string createdBy;
  int64_t lineId = 0;
  std::vector<int64_t> machineIds;
  int64_t tableId = 0;
  std::vector<int64_t> alarmIds;
  int64_t pageId = 0;
  std::string pageSlug;
  int64_t reportId = 0;

  // Whether any part is still recorded.
  bool namesPart() const;
  bool operator==(const demoPlant&) const = default;
};
std::string ToJSON(const demoPlant& p);
Result<demoPlant> parseDemoPlant(std::string_view json);

// Who acts: the signed-in user and the designer tab, as the page service records it.
using demoActor = pages::Actor;

// Creates an internal machine on a device from launch, in its own transaction with its
// audit entry (the machine area's addSimulated).
using AddSimulatedFunc = std::function<Result<model::Machine>(
    const core::Context& ctx, std::string_view actor,
    const std::function<Result<simhost::Launched>()>& launch, model::Machine m)>;

// Borrowed: the application keeps each alive while the server runs. Each service may be
// absent; a missing page service or catalogue means the server is still starting.
struct Deps {
  store::Q* db = nullptr;  // the pool
  simhost::Simulator* sim = nullptr;
  pages::Service* pages = nullptr;
  catalog::Catalog* catalog = nullptr;
  // The notifier's SetQuietMachines; empty: no notifier.
  std::function<void(const std::vector<int64_t>& machineIDs)> setQuietMachines;
  // Tells the alarm engine to read its definitions again; empty: no engine.
  std::function<void()> defsChanged;
  // The data-table manager while it runs (null while it does not); empty: none.
  std::function<tablelog::Tables*()> tables;
  AddSimulatedFunc addSimulated;
  std::function<void(int64_t machineID)> machineChanged;
  core::Logger log;
  // Tests make a step fail here: called with "line", "machines", "table", "alarms",
  // "report", "screen", "publish" and "record" (inside the final transaction of a load)
  // before the step; an error fails the step. Empty: no step fails by itself.
  std::function<kel::Err(std::string_view step)> fault;
};

// What the status route shows: whether a record is stored (then the record), and whether
// this server could run the plant (its built-in simulator is on).
struct Status {
  bool loaded = false;
  bool available = false;
  demoPlant plant;
};

// Loading and removal are serialised by demoMu; the status takes no lock. Refusals are
// core::Error values with the codes the routes answer (NOT_SUPPORTED, SERVICE_STARTING,
// DEMO_EXISTS, LIVE_PLANT, NAME_TAKEN with the names as details, NOT_FOUND).
class Plant {
 public:
  explicit Plant(Deps deps);
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  Result<Status> Current(const core::Context& ctx);
  // Checks, builds every part and stores the record with its audit entry; a failed build
  // is taken away again (or what is left is recorded). The stored record.
  Result<demoPlant> Load(const core::Context& ctx, const demoActor& a);
  // Removes every recorded part; the record goes, or what is left stays recorded.
  kel::Err Remove(const core::Context& ctx, const demoActor& a);

  // The stored record; loaded false when none is stored. A value that does not decode
  // is an error.
  kel::Err loadDemoSetting(const core::Context& ctx, store::Q& q, bool& loaded, demoPlant& p);
  kel::Err saveDemoSetting(const core::Context& ctx, const demoPlant& p);
  // The catalogue's names already in use, in check order.
  Result<std::vector<std::string>> demoNamesTaken(const core::Context& ctx);
  // Creates every part, filling p as each comes into being.
  kel::Err buildDemoPlant(const core::Context& ctx, const demoActor& a, demoPlant& p);
  // Deletes every part p names; left is p without what was removed. The first error
  // other than a part already gone is returned; the later steps run anyway.
  kel::Err removeDemo(const core::Context& ctx, const demoActor& a, const demoPlant& p,
                      demoPlant& left);
  // A part that is not there any more.
  static bool gone(const kel::Err& e);

 private:
  kel::Err step(std::string_view name) const;
  void setQuiet(const std::vector<int64_t>& ids) const;
  void defsChanged() const;
  void tableChanged(int64_t id) const;
  // The clean-up of a failed load: removal without the caller's cancellation, the left
  // record stored when the removal failed.
  void cleanUp(const core::Context& ctx, const demoActor& a, const demoPlant& p);

  Deps d_;
  std::mutex demoMu;
};

}  // namespace kel::demoplant
