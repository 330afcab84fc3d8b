// The machines step: the administrators' machine, line and simulator routes over the
// store, the driver registry, the simulator host and the poller's reconnect; the tag
// list CSV, the commissioning routes with the poller's traffic tracers, and the network
// scan.
#include "internal/api/machines/machines.hpp"
#include "internal/api/machines/commissioning.hpp"
#include "internal/api/machines/discover.hpp"
#include "internal/api/machines/tagcsv.hpp"
#include "internal/app/exchange.hpp"
#include "internal/app/steps.hpp"
#include "internal/poller/poller.hpp"
#include "internal/simhost/host.hpp"
#include "internal/store/store.hpp"
#include "internal/tablelog/manage.hpp"

namespace kel::app {

namespace {

// The poller's immediate reconnect, as the retry route asks for it.
class PollerRetrier final : public api::MachineRetrier {
 public:
  explicit PollerRetrier(poller::Poller& p) : p_(p) {}
  void RetryMachine(int64_t machineID) override { p_.RetryMachine(machineID); }

 private:
  poller::Poller& p_;
};

}  // namespace

Err StartMachines(const StepEnv& env, runState& s) {
  s.machineRetrier = std::make_unique<PollerRetrier>(*s.poller);
  api::MachineDeps d;
  d.db = &s.st->Pool();
  d.drivers = s.drivers.get();
  d.sim = s.sim.get();
  d.retrier = s.machineRetrier.get();
  // Columns that log a tag follow its changed type, inside the replace transaction.
  d.syncTagTypes = tablelog::SyncTagTypes;
  // Pages and symbols follow renamed machines and tags (the page service is looked up at
  // each call, so it may start later).
  d.renamePages = PageRenamerFor(s, env.log);
  s.machines = std::make_unique<api::MachineRoutes>(*s.server, std::move(d));
  s.machines->Register(s.routes);
  api::RegisterTagCSV(*s.server, &s.st->Pool(), s.routes);
  poller::Poller* p = s.poller.get();
  api::RegisterCommissioning({.traffic = [p](int64_t id) { return p ? p->Tracer(id) : nullptr; }},
                             s.routes);
  // The network scan audits into the store and probes over real TCP.
  api::RegisterDiscover({.db = &s.st->Pool(), .dial = {}, .clock = nullptr, .log = s.server->log()},
                        s.routes);
  return {};
}

}  // namespace kel::app
