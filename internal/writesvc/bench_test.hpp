// The test bench of screen writes and holds: a machine on the real poller over a fake
// device, a fake access view with one page of controls, audits and banners in memory,
// and the service on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/core.hpp"
#include "internal/driver/fake/fake.hpp"
#include "internal/poller/poller.hpp"
#include "internal/writesvc/testing.hpp"

namespace kel::writesvc::testing {

using namespace std::chrono_literals;

// Gives the poller its one machine by copy, with no database behind it; an id other than that
// machine's is reported as not found.
class OneMachine final : public poller::MachineSource {
 public:
  explicit OneMachine(model::Machine m) : m_(std::move(m)) {}
  kel::Result<store::EnabledMachines> ListEnabledMachines(const core::Context&) override {
    store::EnabledMachines out;
    out.Machines.push_back(m_);
    return out;
  }
  kel::Result<model::Machine> GetMachine(const core::Context&, int64_t id) override {
    if (id != m_.ID) return store::NotFound();
    return m_;
  }

 private:
  model::Machine m_;
};

// The cache's machine states and values, with values a test stamps itself in front.
class StampedLive final : public Live {
 public:
  // Keeps a reference only, so the cache must outlive this view; Bench declares its cache first
  // for that reason.
  explicit StampedLive(const live::Cache& c) : cache_(c) {}
  std::optional<live::Value> Latest(int64_t id) const override {
    // A stamped value hides the polled one for that tag. Online below asks only the cache, so an
    // online state set on the stamped layer has no effect.
    if (std::optional<live::Value> v = over.Latest(id)) return v;
    return cache_.Latest(id);
  }
  bool Online(int64_t id) const override { return cache_.Online(id); }
  FakeLive over;

 private:
  const live::Cache& cache_;
};

// Sets no limits; a numeric tag that needs them gets them from the caller, as the setpoint does
// below.
inline model::Tag benchTag(int64_t id, std::string name, int64_t addr, std::string type) {
  model::Tag t;
  t.ID = id;
  t.Name = std::move(name);
  t.Address = addr;
  t.DataType = decode::DataType(type);
  t.Writable = true;
  return t;
}

// Press1: holding register setpoint (21, 0-100) and coils jog (22), lamp (23) and
// feed (24, also written by a "set" control).
inline model::Machine benchMachine() {
  model::Machine m;
  m.ID = 1;
  m.Name = "Press1";
  m.Protocol = "modbus_tcp";
  m.IP = "10.0.0.1";
  m.ScanMs = 100;
  m.TimeoutMs = 1000;
  // Address 3 is used twice, by this holding register and by the feed coil. They are different
  // register types, so reading the device's call log by address alone would mix them up.
  model::Tag sp = benchTag(21, "setpoint", 3, "UINT16");
  sp.WriteMin = 0;
  sp.WriteMax = 100;
  model::Group regs;
  regs.ID = 1;
  regs.Name = "regs";
  regs.RegisterType = model::RegisterType("holding_register");
  regs.End = 9;
  regs.Tags = {sp};
  model::Group coils;
  coils.ID = 2;
  coils.Name = "coils";
  coils.RegisterType = model::RegisterType("coil");
  coils.End = 7;
  coils.Tags = {benchTag(22, "jog", 1, "BOOL"), benchTag(23, "lamp", 2, "BOOL"),
                benchTag(24, "feed", 3, "BOOL")};
  m.Groups = {regs, coils};
  return m;
}

// The page and action ids match those that pressOf and writeOf send; a control built with others
// would not be found by their requests.
inline AllowedWrite control(std::string comp, int64_t tag, std::string op, Constraints c = {}) {
  AllowedWrite aw;
  aw.PageID = "p1";
  aw.PageName = "Line";
  aw.ComponentID = std::move(comp);
  aw.ActionID = "a1";
  aw.TagID = tag;
  aw.Op = std::move(op);
  aw.Constraints = std::move(c);
  return aw;
}

inline Constraints momentary(int64_t maxHoldMs = 0) {
  Constraints c;
  c.Press = Any(true);
  c.Release = Any(false);
  c.MaxHoldMs = maxHoldMs;
  c.Label = "Jog";
  return c;
}

inline const User kOp{7, "op1", false, "user", false, false};
inline const User kOp2{8, "op2", false, "user", false, false};
// The Bench caps this role at view level, so the viewer sees page p1 but cannot operate it.
inline const User kViewer{9, "vic", false, "viewer", false, false};

// Members are destroyed in reverse order, so each stands after what it refers to: the poller after
// its source and cache, the executor after the poller, the service last. The poller runs in real
// time on its own thread while the service uses the manual clock, so tests wait for the one and
// advance the other.
struct Bench {
  std::shared_ptr<driver::fake::Device> dev = std::make_shared<driver::fake::Device>();
  OneMachine src{benchMachine()};
  live::Cache cache;
  std::unique_ptr<poller::Poller> poll;
  std::thread runner;
  core::CancelFunc stop;
  FixedCatalog cat;
  StampedLive liveView{cache};
  std::unique_ptr<ExecutorOf<poller::Poller>> exec;
  core::ManualClock clock;
  MemoryAudit mem;
  FakeAccess access;
  Banners banners;
  std::atomic<bool> active{true};
  std::unique_ptr<Service> svc;

  explicit Bench(std::function<void(Deps&)> tweak = {}) {
    poller::Config pc;
    pc.Site = "plant";
    pc.Machines = &src;
    pc.Cache = &cache;
    pc.NewDriver = driver::fake::FactoryOf(dev, driver::fake::Kind::Registers);
    poll = poller::New(std::move(pc));
    exec = std::make_unique<ExecutorOf<poller::Poller>>(*poll);
    // Built by the same function as the poller's machine, so tag ids and addresses agree between
    // the catalog and the device side.
    cat.snap = SnapshotOf({benchMachine()});
    auto [ctx, cancel] = core::WithCancel(core::Context());
    stop = cancel;
    poll->ReloadAll();
    // The thread gets its own copy of the context, because the one in this constructor is gone
    // when the constructor returns.
    runner = std::thread([this, ctx = ctx] { poll->Run(ctx); });
    // Waits at most about five seconds (500 times 10 ms) for the first contact; writes are refused
    // as long as the machine is offline.
    for (int i = 0; i < 500 && !cache.Online(1); ++i) std::this_thread::sleep_for(10ms);
    // A non-fatal check, because gtest's fatal assertions return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(cache.Online(1)) << "the machine came online";

    access.levels["p1"] = kLevelOperate;
    access.roleCap["viewer"] = kLevelView;
    Constraints sp;
    sp.Min = 0;
    sp.Max = 100;
    access.Allow(control("sp", 21, "value", sp));
    access.Allow(control("jog", 22, "momentary", momentary()));
    Constraints lamp;
    lamp.Value = Any(true);
    access.Allow(control("lamp", 23, "set", lamp));

    Deps d;
    d.Config.Enabled = true;
    d.Access = &access;
    d.Exec = exec.get();
    d.Catalog = &cat;
    d.Live = &liveView;
    d.Audit = mem.Func();
    d.Notifier = &banners;
    d.Clock = &clock;
    d.Active = [this] { return active.load(); };
    d.VerifyPassword = [](const core::Context&, int64_t, std::string_view pw) {
      return pw == "right";
    };
    // Runs after the defaults are set, so a test can replace or clear any of them before the
    // service is built.
    if (tweak) tweak(d);
    svc = New(std::move(d));
  }
  ~Bench() {
    // The service ends first, while the poller still runs and can carry out what the service does
    // on its way out. Only then is the poller cancelled and its thread joined; destroying a thread
    // not yet joined would end the program.
    svc.reset();
    stop();
    runner.join();
  }

  // Counts range and masked writes together, so a test for "nothing was written" misses neither
  // kind.
  size_t writes() const {
    return dev->CallCount(driver::fake::Call::WriteRange) +
           dev->CallCount(driver::fake::Call::WriteMasked);
  }
  // The values written to coil addr, in order.
  std::vector<bool> coilWrites(uint16_t addr) const {
    std::vector<bool> out;
    // The check for bits keeps register writes out: the setpoint and the feed coil both sit at
    // address 3. Only a write starting exactly at addr counts, and only its first bit is taken.
    for (const driver::fake::CallRecord& c : dev->Calls())
      if (c.Kind == driver::fake::Call::WriteRange && c.Write.Start == addr &&
          !c.Write.Bits.empty())
        out.push_back(c.Write.Bits.front());
    return out;
  }
  // Reads the in-memory audit, so it finds nothing from a service whose tweak replaced Audit.
  std::vector<store::AuditEvent> audits(std::string_view action) const {
    std::vector<store::AuditEvent> out;
    for (const store::AuditEvent& e : mem.Events())
      if (e.Action == action) out.push_back(e);
    return out;
  }
  // Waits in real time (bounded) until pred holds.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    // Uses the steady clock, not the bench's manual one, because it waits for work on real
    // threads. The condition is tested before the limit, so it is tried at least once.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Moves the manual clock on in steps while fn runs on a task of its own.
  template <class F>
  auto whileTicking(F fn, core::Duration step = 50ms) {
    std::atomic<bool> done{false};
    // Needs a result type that can be default constructed and assigned. It is written on the other
    // thread and read only after the join.
    decltype(fn()) out;
    std::thread t([&] {
      out = fn();
      done = true;
    });
    // Each round waits up to 20 ms of real time for someone to sleep on the clock and advances
    // only then, so time does not run ahead of fn. At the default step, 2000 rounds cover at most
    // 100 seconds of manual time; after that the join waits for fn without further ticks.
    for (int i = 0; i < 2000 && !done; ++i)
      if (clock.WaitForSleepers(1, 20ms)) clock.Advance(step);
    t.join();
    return out;
  }

  PressRequest pressOf(std::string hold, std::string comp = "jog", int64_t tag = 22) {
    PressRequest p;
    p.HoldID = std::move(hold);
    p.PageID = "p1";
    p.ComponentID = std::move(comp);
    p.ActionID = "a1";
    p.TagID = tag;
    return p;
  }
  // The op as the page's control has it: "set" for lamp controls, "momentary" for jog.
  Request writeOf(std::string rid, std::string comp, int64_t tag, Any value = {}) {
    Request r;
    // Goes by the component's name: a name that starts with "lamp" sends "set", exactly "jog"
    // sends "momentary", the rest "value". A new control with another op needs its own case here,
    // or authorisation refuses the mismatch.
    r.Op = comp.starts_with("lamp") ? "set" : comp == "jog" ? "momentary" : "value";
    r.RID = std::move(rid);
    r.PageID = "p1";
    r.ComponentID = std::move(comp);
    r.ActionID = "a1";
    r.TagID = tag;
    r.Value = std::move(value);
    return r;
  }
};

inline std::string detailOf(const store::AuditEvent& e, const std::string& key) {
  if (!e.Details) return "<none>";
  auto it = e.Details->find(key);
  return it == e.Details->end() ? std::string("<none>") : it->second;
}

}  // namespace kel::writesvc::testing
