// The simulator host: one simulator on 127.0.0.1 per simulated or internal machine of
// the server, polled through the Modbus driver like any device. It starts them at
// start-up (moving a machine whose stored port is taken), lets the machine API launch,
// stop, reconfigure and control them, and keeps the retentive values of internal tags.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/calc/expr.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/model/model.hpp"
#include "internal/store/db.hpp"

namespace kel::sim {
class Server;
class Device;
}  // namespace kel::sim

namespace kel::simhost {

// "the built-in simulator is turned off (simulator.enabled in config.yaml)"
const Err& ErrTurnedOff();
// "this machine has no running simulator"
const Err& ErrNotRunning();

// A machine marked simulated (internal machines are always marked simulated too).
struct SimulatedMachine {
  int64_t ID = 0;
  std::string Name;
  int64_t Port = 0;
  bool Internal = false;
};

// Where the host reads the machines it serves; the application fills it from its store
// (the store's ListSimulatedMachines and GetMachine answer exactly this). Called from
// whichever task calls EnsureAll, with that call's Context and Q.
class Machines {
 public:
  virtual ~Machines() = default;
  // Every machine marked simulated, ascending id.
  virtual Result<std::vector<SimulatedMachine>> Simulated(const core::Context& ctx,
                                                          store::Q& q) = 0;
  // The machine with its groups and tags in order (stored address form).
  virtual Result<model::Machine> Get(const core::Context& ctx, store::Q& q, int64_t id) = 0;
};

// A simulator started before its machine exists. Adopt files it under the new machine's
// id; Discard closes it. The two share one guard: only the first call of either acts.
// Dropping both without a call closes the simulator too. Adopt needs the host alive.
struct Launched {
  int64_t Port = 0;
  std::function<void(int64_t machineID)> Adopt;
  std::function<void()> Discard;
};

// What EnsureAll did: the machines whose port changed (their connections need a
// reload), and why it stopped early, if it did.
struct Ensured {
  std::vector<int64_t> Moved;
  kel::Err Error;
};

// The operations the machine API uses. Every call may come from any task.
class Simulator {
 public:
  virtual ~Simulator() = default;
  // Installs an internal machine's generators; other machines, and machines without a
  // running simulator, are ignored.
  virtual void Configure(const model::Machine& m) = 0;
  // The configuration switch simulator.enabled.
  virtual bool Enabled() const = 0;
  // Starts every simulator that should run and does not yet.
  virtual Ensured EnsureAll(const core::Context& ctx, store::Q& q) = 0;
  // The standard tag template of a new simulated machine.
  virtual std::vector<model::Group> Groups() const = 0;
  // A demo device on a free port; ErrTurnedOff while the switch is off.
  virtual Result<Launched> Launch() = 0;
  // A blank device on a free port (works with the switch off).
  virtual Result<Launched> LaunchInternal() = 0;
  // Run, speed (held within 0.1..10) and offline; answers the state afterwards.
  virtual Result<model::SimControl> SetControl(int64_t machineID, model::SimControl c) = 0;
  virtual Result<model::SimControl> State(int64_t machineID) const = 0;
  virtual void Stop(int64_t machineID) = 0;
};

// Finds a tag's current value by its reference (calc generators' view of other tags).
using Lookup = calc::Lookup;

class Host final : public Simulator {
 public:
  // machines must outlive the host. clock drives the simulators' updates and seeds.
  Host(core::Logger log, bool enabled, Machines& machines,
       const core::Clock& clock = core::RealClock());
  // Closes any simulator still running (without saving; see Close).
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void Configure(const model::Machine& m) override;
  bool Enabled() const override { return enabled_; }
  // Reads the simulated machines; with the switch off only internal machines not listed
  // in the setting "demo_plant" start. A stored port that cannot be used is replaced by
  // a free one, which is stored. Internal machines start from their saved retentive
  // values. Stops at the first failure; machines started before stay running.
  Ensured EnsureAll(const core::Context& ctx, store::Q& q) override;
  std::vector<model::Group> Groups() const override;
  Result<Launched> Launch() override;
  Result<Launched> LaunchInternal() override;
  Result<model::SimControl> SetControl(int64_t machineID, model::SimControl c) override;
  Result<model::SimControl> State(int64_t machineID) const override;
  void Stop(int64_t machineID) override;
  bool Running(int64_t machineID) const;

  // Stores the current value of every retentive memory tag of the running internal
  // machines; touches the database only when there is something to store.
  kel::Err SaveRetentive(const core::Context& ctx, store::Q& q);
  // Replaces the lookup of calc generators; they use it from their next evaluation.
  void SetLookup(Lookup lookup);
  // The host's orderly stop: takes every simulator offline, stores the retentive values
  // (so a stop never depends on a background saver getting a last turn), then closes the
  // simulators. Call it before the database pool closes. The save's error is returned;
  // the simulators are closed either way. Later launches are closed at once.
  kel::Err Close(const core::Context& ctx, store::Q& q);

 private:
  struct Started;
  struct LookupCell;
  // A retentive tag that started from its saved value: its own simulation and the
  // starting value put in its place.
  struct Restored {
    model::Simulation base;
    std::string initial;
  };
  // The configuration of a running internal machine as installed.
  struct Remembered {
    std::shared_ptr<const model::Machine> machine;
    std::map<int64_t, Restored> restored;  // by tag id
  };
  // A device to read retentive values from and the configuration it runs.
  struct Item {
    std::shared_ptr<sim::Device> device;
    std::shared_ptr<const model::Machine> machine;
  };

  Result<Started> start(int64_t port, bool internal) const;
  Result<Launched> launch(bool internal);
  void adopt(int64_t id, std::shared_ptr<sim::Server> s, int64_t port);
  // Remembers m (with restored starting values) and installs its generators.
  void configure(model::Machine m, std::map<int64_t, Restored> restored);
  std::vector<Item> collectLocked() const;
  kel::Err save(const core::Context& ctx, store::Q& q, const std::vector<Item>& items) const;

  core::Logger log_;
  const bool enabled_;
  Machines& machines_;
  const core::Clock& clock_;
  std::shared_ptr<LookupCell> lookup_;

  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<sim::Server>> running_;
  std::map<int64_t, Remembered> internal_;
  std::map<int64_t, bool> offline_;
  bool closed_ = false;
};

// A host behind a unique pointer, as the application holds it.
std::unique_ptr<Host> New(core::Logger log, bool enabled, Machines& machines,
                          const core::Clock& clock = core::RealClock());

}  // namespace kel::simhost
