// The simulator host: its tables of running simulators, remembered internal machines and
// offline flags, start-up of every simulated machine, launch/adopt for new machines,
// run control, and saving and restoring retentive values.
#include "internal/simhost/host.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "internal/core/json.hpp"
#include "internal/decode/value.hpp"
#include "internal/sim/device.hpp"
#include "internal/sim/generator.hpp"
#include "internal/sim/server.hpp"
#include "internal/simhost/storage.hpp"

namespace kel::simhost {

// The function-local static is built on the first call, safely even when several threads arrive
// together, so the returned reference stays valid for the rest of the program.
const Err& ErrTurnedOff() {
  static const Err e =
      Err::New("the built-in simulator is turned off (simulator.enabled in config.yaml)");
  return e;
}

const Err& ErrNotRunning() {
  static const Err e = Err::New("this machine has no running simulator");
  return e;
}

// What start hands back. The port is the one the server reports, which matters when port 0 was
// requested; it is 0 if the server reports no address.
struct Host::Started {
  std::shared_ptr<sim::Server> sim;
  int64_t port = 0;
};

// Shared with every calc generator the host made, which may outlive a Launched value.
struct Host::LookupCell {
  // Null until the first SetLookup. The pointer is atomic because generators load it while another
  // task may be storing a new one.
  std::atomic<std::shared_ptr<const Lookup>> fn;
};

namespace {

constexpr std::string_view kMemory = "memory";

// The port of "host:port" (or "[host]:port").
int64_t portOf(const std::string& addr) {
  // Searching from the right skips the colons inside a bracketed host: "[::1]:502" gives 502.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  int64_t port = 0;
  // If no digits follow the colon, from_chars leaves port as it was, so the answer is 0.
  std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port);
  return port;
}

// A device value as the JSON that restores it; nothing for values JSON cannot carry.
std::optional<std::string> jsonOf(const decode::Value& v) {
  if (v.IsNone()) return std::nullopt;
  std::string out;
  core::JsonWriter w(out);
  if (!decode::WriteJSON(w, v)) return std::nullopt;
  return out;
}

// The flag alone is not enough: a tag with pattern "sine" and Retentive set is left out, and so is
// a tag without a simulation.
bool retentiveMemory(const model::Tag& t) {
  return t.Simulation && t.Simulation->Retentive && t.Simulation->Pattern == kMemory;
}

}  // namespace

// The lookup cell exists from the start, still empty, so generators installed before the first
// SetLookup share it and see the function once it is stored.
Host::Host(core::Logger log, bool enabled, Machines& machines, const core::Clock& clock)
    : log_(log.With({{"module", "simhost"}})),
      enabled_(enabled),
      machines_(machines),
      clock_(clock),
      lookup_(std::make_shared<LookupCell>()) {}

// The table is emptied under mu_ and the servers are closed after it is released. After an orderly
// Close the table is already empty and nothing is left to do.
Host::~Host() {
  std::map<int64_t, std::shared_ptr<sim::Server>> sims;
  {
    std::lock_guard lk(mu_);
    sims.swap(running_);
    closed_ = true;
  }
  for (auto& [id, s] : sims) s->Close();
}

std::unique_ptr<Host> New(core::Logger log, bool enabled, Machines& machines,
                          const core::Clock& clock) {
  return std::make_unique<Host>(std::move(log), enabled, machines, clock);
}

std::vector<model::Group> Host::Groups() const { return sim::StandardGroups(); }

// Touches none of the host's tables: the caller must file the returned server or close it. Port 0
// asks for any free port.
Result<Host::Started> Host::start(int64_t port, bool internal) const {
  sim::Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.Unit = 1;
  cfg.Machines = 1;
  // The seed is the host clock's time in nanoseconds, so a clock that stands still gives each
  // simulator the same seed.
  cfg.Seed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
          .count());
  cfg.Blank = internal;
  cfg.Clock = &clock_;
  auto s = sim::Start(std::move(cfg));
  if (!s) return s.err();
  Started st;
  st.sim = std::shared_ptr<sim::Server>(std::move(*s));
  const auto addrs = st.sim->Addrs();
  st.port = addrs.empty() ? 0 : portOf(addrs.front());
  return st;
}

Result<Launched> Host::LaunchInternal() { return launch(true); }
Result<Launched> Host::Launch() { return launch(false); }

// The switch blocks only demo devices. The new server is not in running_ yet, so Running and Stop
// cannot see it until Adopt files it.
Result<Launched> Host::launch(bool internal) {
  if (!enabled_ && !internal) return ErrTurnedOff();
  auto st = start(0, internal);
  if (!st) return st.err();
  // Both closures hold this object through a shared pointer, so copies of a Launched share the
  // same guard and the same server.
  struct Once {
    std::atomic<bool> done{false};
    std::shared_ptr<sim::Server> sim;
    int64_t port = 0;
  };
  auto once = std::make_shared<Once>();
  once->sim = std::move(st->sim);
  once->port = st->port;
  Launched l;
  l.Port = st->port;
  l.Adopt = [this, once](int64_t id) {
    // exchange answers the old value: the first caller sees false and goes on, later ones see true
    // and return. A Discard after a successful Adopt therefore does nothing.
    if (once->done.exchange(true)) return;
    adopt(id, std::move(once->sim), once->port);
  };
  l.Discard = [once] {
    if (once->done.exchange(true)) return;
    if (auto s = std::move(once->sim)) s->Close();
  };
  return l;
}

// Files s under id and closes whatever simulator held that id before. On a closed host, s itself
// is closed instead.
void Host::adopt(int64_t id, std::shared_ptr<sim::Server> s, int64_t port) {
  std::shared_ptr<sim::Server> old;
  bool closed = false;
  {
    std::lock_guard lk(mu_);
    // Read under the same lock as the insertion. A concurrent Close thus either finds the new
    // server in running_ or has already set closed_; the server cannot slip past both.
    closed = closed_;
    if (!closed) {
      auto& slot = running_[id];
      old = std::move(slot);
      slot = s;
      // The flags and the configuration belonged to the simulator just replaced; the new
      // one is online and runs no generators until it is configured.
      internal_.erase(id);
      offline_.erase(id);
    }
  }
  if (closed) {
    s->Close();
    return;
  }
  if (old) old->Close();
  log_.Info("simulated machine started", {{"machine", id}, {"port", port}});
}

void Host::Configure(const model::Machine& m) {
  if (!m.Internal) return;
  model::Machine copy = m;
  std::map<int64_t, Restored> keep;
  {
    std::lock_guard lk(mu_);
    if (!running_.contains(m.ID)) return;
    // A tag that started from its saved value keeps that starting value while its own
    // settings stay the same; otherwise the device would see changed settings and write
    // the configured starting value over the value the tag holds.
    if (auto it = internal_.find(m.ID); it != internal_.end()) {
      for (auto& g : copy.Groups)
        for (auto& t : g.Tags) {
          auto r = it->second.restored.find(t.ID);
          // Say base has Initial "5" and the saved value was "9". If the tag arrives with "5"
          // again, it equals base and gets "9" back. If it arrives with "6", it differs, keeps "6"
          // and is not put in keep, so the saved value is forgotten for later calls too.
          if (r == it->second.restored.end() || !t.Simulation || *t.Simulation != r->second.base)
            continue;
          t.Simulation->Initial = r->second.initial;
          keep.emplace(r->first, r->second);
        }
    }
  }
  configure(std::move(copy), std::move(keep));
}

void Host::configure(model::Machine m, std::map<int64_t, Restored> restored) {
  const int64_t id = m.ID;
  // Shared and const, so a save can go on reading this configuration without the lock while a
  // later configure replaces the entry.
  auto machine = std::make_shared<const model::Machine>(std::move(m));
  std::shared_ptr<sim::Server> s;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(id);
    // Looked up again because Configure released the lock after its own check, and a Stop may have
    // come between.
    if (it == running_.end()) return;
    s = it->second;
    internal_[id] = Remembered{machine, std::move(restored)};
  }
  auto gens = sim::GeneratorsFor(machine->Groups);
  for (auto& g : gens) {
    if (!g.Calc) continue;
    g.Self = machine->Name;
    // Captures the cell and not the host, so a generator can still evaluate after the host is
    // gone. The function is loaded anew for each name; without one, or with an empty one, the name
    // has no value.
    g.Lookup = [cell = lookup_](std::string_view name) -> std::optional<calc::Value> {
      auto fn = cell->fn.load();
      if (!fn || !*fn) return std::nullopt;
      return (*fn)(name);
    };
  }
  for (const auto& d : s->Devices()) d->SetGenerators(gens);
}

void Host::SetLookup(Lookup lookup) {
  lookup_->fn.store(std::make_shared<const Lookup>(std::move(lookup)));
}

Ensured Host::EnsureAll(const core::Context& ctx, store::Q& q) {
  Ensured out;
  auto list = machines_.Simulated(ctx, q);
  if (!list) {
    out.Error = list.err();
    return out;
  }
  std::set<int64_t> demo;
  // The demo list is read only with the switch off; with it on, every listed machine is wanted
  // anyway.
  if (!enabled_) {
    auto d = DemoMachines(ctx, q);
    if (!d) {
      out.Error = d.err();
      return out;
    }
    demo = std::move(*d);
  }
  for (const SimulatedMachine& sm : *list) {
    // Simulated machines only with the switch on; internal ones either way, except the
    // demo plant's, which are simulations too.
    const bool wanted = enabled_ || (sm.Internal && !demo.contains(sm.ID));
    // Skipping running machines makes repeated calls harmless: a second pass starts only what is
    // still missing.
    if (!wanted || Running(sm.ID)) continue;

    auto st = start(sm.Port, sm.Internal);
    if (!st) {
      log_.Warn("port of a simulated machine is taken; moving it",
                {{"machine", sm.Name}, {"port", sm.Port}, {"err", st.err()}});
      st = start(0, sm.Internal);
      if (!st) {
        out.Error = Err::Wrap(st.err(), "start simulated machine {}", sm.Name);
        return out;
      }
    }
    // True after a move, and also when the stored port was 0. The port is stored before the
    // simulator is filed, so a failed write closes it and leaves no entry in running_.
    if (st->port != sm.Port) {
      if (Err e = SetMachinePort(ctx, q, sm.ID, st->port)) {
        st->sim->Close();
        out.Error = e;
        return out;
      }
      out.Moved.push_back(sm.ID);
    }
    bool taken = false, closed = false;
    {
      std::lock_guard lk(mu_);
      closed = closed_;
      // Launched and adopted by the machine API meanwhile: that one stays.
      if (!closed) taken = !running_.emplace(sm.ID, st->sim).second;
    }
    if (closed || taken) {
      st->sim->Close();
      if (closed) return out;
      continue;
    }

    if (sm.Internal) {
      auto m = machines_.Get(ctx, q, sm.ID);
      if (!m) {
        out.Error = m.err();
        return out;
      }
      auto saved = InternalValues(ctx, q, sm.ID);
      if (!saved) {
        out.Error = saved.err();
        return out;
      }
      std::map<int64_t, Restored> restored;
      for (auto& g : m->Groups)
        for (auto& t : g.Tags) {
          if (!t.Simulation || !t.Simulation->Retentive) continue;
          auto v = saved->find(t.ID);
          if (v == saved->end()) continue;
          // The order matters: the configured simulation is copied as base before Initial is
          // overwritten. Configure compares against that copy, and with the saved value in it an
          // unchanged tag would look edited.
          restored.emplace(t.ID, Restored{*t.Simulation, v->second});
          t.Simulation->Initial = v->second;
        }
      configure(std::move(*m), std::move(restored));
    }
    log_.Info("simulated machine started", {{"machine", sm.Name}, {"port", st->port}});
  }
  return out;
}

Result<model::SimControl> Host::State(int64_t machineID) const {
  std::shared_ptr<sim::Server> s;
  bool offline = false;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(machineID);
    if (it == running_.end()) return ErrNotRunning();
    s = it->second;
    // Only offline machines have an entry, so a missing one means online.
    if (auto o = offline_.find(machineID); o != offline_.end()) offline = o->second;
  }
  const auto devices = s->Devices();
  const sim::SimClock clk = devices.empty() ? sim::SimClock{} : devices.front()->SimState();
  return model::SimControl{clk.running, clk.speed, offline};
}

// Run and speed are applied first, to every device; the connection changes only if the offline
// flag differs. A failed Resume returns before the table is touched, so the machine still counts
// as offline.
Result<model::SimControl> Host::SetControl(int64_t machineID, model::SimControl c) {
  std::shared_ptr<sim::Server> s;
  bool offline = false;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(machineID);
    if (it == running_.end()) return ErrNotRunning();
    s = it->second;
    if (auto o = offline_.find(machineID); o != offline_.end()) offline = o->second;
  }
  for (const auto& d : s->Devices()) d->SetSimState(c.Running, c.Speed);
  if (c.Offline != offline) {
    if (c.Offline) {
      s->Pause();
    } else if (Err e = s->Resume()) {
      return e;
    }
    {
      std::lock_guard lk(mu_);
      // Only while the machine still runs this simulator (a Stop may have come between).
      if (auto it = running_.find(machineID); it != running_.end() && it->second == s) {
        if (c.Offline)
          offline_[machineID] = true;
        else
          offline_.erase(machineID);
      }
    }
    log_.Info("simulated connection changed", {{"machine", machineID}, {"offline", c.Offline}});
  }
  return State(machineID);
}

// Forgets the configuration as well, so later saves skip this machine. An id without a simulator
// is quietly ignored.
void Host::Stop(int64_t machineID) {
  std::shared_ptr<sim::Server> s;
  {
    std::lock_guard lk(mu_);
    if (auto it = running_.find(machineID); it != running_.end()) {
      s = std::move(it->second);
      running_.erase(it);
    }
    internal_.erase(machineID);
    offline_.erase(machineID);
  }
  if (!s) return;
  s->Close();
  log_.Info("simulated machine stopped", {{"machine", machineID}});
}

bool Host::Running(int64_t machineID) const {
  std::lock_guard lk(mu_);
  return running_.contains(machineID);
}

// The caller must hold mu_. The items own shared pointers, so they can be used after the lock is
// released, even if a Stop comes meanwhile.
std::vector<Host::Item> Host::collectLocked() const {
  std::vector<Item> items;
  for (const auto& [id, rem] : internal_) {
    auto it = running_.find(id);
    if (it == running_.end()) continue;
    auto devices = it->second->Devices();
    if (devices.empty()) continue;
    items.push_back(Item{std::move(devices.front()), rem.machine});
  }
  return items;
}

kel::Err Host::save(const core::Context& ctx, store::Q& q, const std::vector<Item>& items) const {
  ValueMap values;
  for (const Item& item : items)
    for (const auto& g : item.machine->Groups)
      for (const auto& t : g.Tags) {
        // Values are keyed by tag id, so tags with id 0 would overwrite one another.
        if (t.ID == 0 || !retentiveMemory(t)) continue;
        auto v = item.device->Value(t.Address, t.Spec());
        if (!v) continue;
        if (auto json = jsonOf(*v)) values[t.ID] = std::move(*json);
      }
  if (values.empty()) return {};
  return SaveInternalValues(ctx, q, values);
}

kel::Err Host::SaveRetentive(const core::Context& ctx, store::Q& q) {
  std::vector<Item> items;
  {
    std::lock_guard lk(mu_);
    items = collectLocked();
  }
  return save(ctx, q, items);
}

// The items are collected before the tables are emptied, because collectLocked reads both. A
// second call finds nothing to save or close and returns no error.
kel::Err Host::Close(const core::Context& ctx, store::Q& q) {
  std::vector<Item> items;
  std::map<int64_t, std::shared_ptr<sim::Server>> sims;
  {
    std::lock_guard lk(mu_);
    items = collectLocked();
    sims.swap(running_);
    internal_.clear();
    offline_.clear();
    closed_ = true;
  }
  // Offline first, so that no client write lands after the values were read.
  for (auto& [id, s] : sims) s->Pause();
  kel::Err err = save(ctx, q, items);
  for (auto& [id, s] : sims) s->Close();
  return err;
}

}  // namespace kel::simhost
