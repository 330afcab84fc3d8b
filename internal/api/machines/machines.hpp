// The administrators' machine, line and simulator routes: list and read machines with
// their live state, check names, create, change, replace groups and tags, delete,
// switch on or off, reconnect; production lines; the built-in simulator's status,
// new simulated and internal machines and their run control. Every change is one
// function of package machines (its checks, transaction and audit entry); the rest of
// the server is told only after it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"
#include "internal/machines/changes.hpp"
#include "internal/model/errors.hpp"
#include "internal/model/model.hpp"
#include "internal/simhost/host.hpp"

namespace kel::driver {
class Registry;
}
namespace kel::store {
class Q;
}
namespace kel::tablelog {
class Tables;
}

namespace kel::api {

class RouteSet;

// Offered by the configuration listener when it can wake a machine's runner at once
// (the poller). Must not block.
class MachineRetrier {
 public:
  virtual ~MachineRetrier() = default;
  virtual void RetryMachine(int64_t machineID) = 0;
};

// The data-table widening inside a replace (machines::TagTypeSync).
using TagTypeSync = machines::TagTypeSync;

// One rename that pages and symbols must follow: a machine name, or a tag path
// ("machine.tag"), from old to new.
struct Rename {
  std::string From;
  std::string To;
  bool operator==(const Rename&) const = default;
};
// What the page rewrite after a rename reports.
struct RenameOutcome {
  std::vector<std::string> notices;
  std::vector<std::string> warnings;
};
// Rewrites pages and symbols for the renames (sorted by old name); its failures come
// back as warnings. Empty while no page service runs.
using PageRenamer =
    std::function<RenameOutcome(const core::Context& ctx, const std::vector<Rename>& renames)>;

// The renames between a machine before and after a change: the machine when its name
// changed other than in letter case, and every tag (matched by id) whose name changed (old and new
// machine name in its path); sorted by old name.
std::vector<Rename> deriveRenames(const model::Machine& before, const model::Machine& after);

// "Deleted %d tag(s): %s" for the tags of before whose id after no longer has; none
// when nothing was deleted.
std::vector<std::string> deletedTagWarnings(const model::Machine& before,
                                            const model::Machine& after);

// Everything the routes borrow; each must outlive them.
struct MachineDeps {
  store::Q* db = nullptr;                     // the pool
  const driver::Registry* drivers = nullptr;  // none: no protocol is available
  simhost::Simulator* sim = nullptr;          // none: the simulator routes refuse
  MachineRetrier* retrier = nullptr;          // none: retry only answers
  TagTypeSync syncTagTypes;
  PageRenamer renamePages;
  // The commissioning aids' driver factory; empty: drivers->New.
  driver::Factory newDriver;
};

class MachineRoutes {
 public:
  MachineRoutes(Server& srv, MachineDeps deps);
  MachineRoutes(const MachineRoutes&) = delete;
  MachineRoutes& operator=(const MachineRoutes&) = delete;

  // Every handler of the machine, line and simulator routes.
  void Register(RouteSet& s);
  // The data-table manager while it runs; null: none.
  void SetTables(tablelog::Tables* t) { tables_.store(t); }

  // Machines (machines.cpp).
  void listMachines(Response& w, Request& r);
  void nameAvailable(Response& w, Request& r);
  void getMachine(Response& w, Request& r);
  void createMachine(Response& w, Request& r);
  void updateMachine(Response& w, Request& r);
  void replaceConfig(Response& w, Request& r);
  void deleteMachine(Response& w, Request& r);
  void enableMachine(Response& w, Request& r) { setEnabled(w, r, true); }
  void disableMachine(Response& w, Request& r) { setEnabled(w, r, false); }
  void setEnabled(Response& w, Request& r, bool on);
  // retry.cpp
  void retryMachine(Response& w, Request& r);
  // Lines (lines.cpp).
  void listLines(Response& w, Request& r);
  void createLine(Response& w, Request& r);
  void updateLine(Response& w, Request& r);
  void deleteLine(Response& w, Request& r);
  // Simulator (simulator.cpp); simulationControl serves GET and PUT.
  void simulatorStatus(Response& w, Request& r);
  void createSimulatedMachine(Response& w, Request& r);
  void simulationControl(Response& w, Request& r);

  // The machine view of a stored machine as JSON (the stored value is not changed).
  std::string view(const model::Machine& stored) const;
  // The renames' page rewrite after a commit; nothing without a page service.
  RenameOutcome followRenames(const Request& r, const model::Machine& before,
                              const model::Machine& after);

  // Stores m on a device launched for it (machines::StoreSimulated), then configures
  // the device and announces the machine.
  using LaunchFunc = machines::LaunchFunc;
  Result<model::Machine> addSimulated(const core::Context& ctx, std::string_view actor,
                                      const LaunchFunc& launch, model::Machine m);
  // Starts what the simulator host should run for the stored machines and announces
  // every machine whose port moved; failures are logged.
  void ensureSimulators(const core::Context& ctx);

 private:
  // The device's configuration and the announcement of a new simulated machine.
  void announceSimulated(const model::Machine& stored);

  Server& srv_;
  MachineDeps d_;
  std::atomic<tablelog::Tables*> tables_{nullptr};
};

}  // namespace kel::api
