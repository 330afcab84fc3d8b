// The hold table's hot paths: 1,000 holds heartbeating from 16 threads while the
// watchdog passes every 50 ms, and one watchdog pass; each beside the same lookups
// (and the same walk) of a bare std::unordered_map under one std::mutex. Goal: each
// within 2x of its bare map.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/rates.hpp"
#include "internal/writesvc/testing.hpp"

namespace {

using namespace kel;
using namespace std::chrono_literals;

constexpr int kHolds = 1000;

class TakesAll final : public writesvc::Executor {
 public:
  poller::WriteResult Submit(const core::Context&, int64_t, poller::WriteJob) override {
    return {};
  }
};

std::string holdID(int i) { return "hold-" + std::to_string(i); }
writesvc::User user(int i) {
  return {i + 1, "op" + std::to_string(i), false, "user", false, false};
}

// A service with 1,000 holds of 1,000 users on one tag, and its watchdog running.
struct World {
  writesvc::testing::FixedCatalog cat;
  writesvc::testing::FakeLive live;
  writesvc::testing::FakeAccess access;
  TakesAll exec;
  std::unique_ptr<writesvc::Service> svc;
  core::CancelFunc stop;
  std::thread watchdog;

  World() {
    model::Machine m;
    m.ID = 1;
    m.Name = "Press1";
    m.Enabled = true;
    model::Group g;
    g.RegisterType = model::RegisterType("coil");
    model::Tag jog;
    jog.ID = 22;
    jog.Name = "jog";
    jog.DataType = decode::DataType("BOOL");
    jog.Writable = true;
    g.Tags = {jog};
    m.Groups = {g};
    cat.snap = writesvc::testing::SnapshotOf({m});
    live.SetOnline(1, true);
    access.levels["p1"] = writesvc::kLevelOperate;
    writesvc::AllowedWrite aw;
    aw.PageID = "p1";
    aw.ComponentID = "jog";
    aw.ActionID = "a1";
    aw.TagID = 22;
    aw.Op = "momentary";
    aw.Constraints.Press = writesvc::Any(true);
    aw.Constraints.Release = writesvc::Any(false);
    aw.Constraints.MaxHoldMs = 60000;
    access.Allow(aw);
    writesvc::Deps d;
    d.Config.Enabled = true;
    d.Config.MaxPerTagPerSec = 1 << 30;
    d.Config.HeartbeatTimeout = 60s;
    d.Access = &access;
    d.Exec = &exec;
    d.Catalog = &cat;
    d.Live = &live;
    d.Audit = [](const core::Context&, const store::AuditEvent&) { return kel::Err(); };
    svc = writesvc::New(std::move(d));
    for (int i = 0; i < kHolds; ++i) {
      writesvc::PressRequest pr;
      pr.HoldID = holdID(i);
      pr.PageID = "p1";
      pr.ComponentID = "jog";
      pr.ActionID = "a1";
      pr.TagID = 22;
      svc->Press({}, "ws", user(i), pr);
    }
    auto [ctx, cancel] = core::WithCancel(core::Context());
    stop = cancel;
    watchdog = std::thread([this, ctx = ctx] { svc->Run(ctx, 50ms); });
  }
  ~World() {
    stop();
    watchdog.join();
  }
};

World& world() {
  static World w;
  return w;
}

// The baseline: the same table shape under one mutex, walked by its own 50 ms pass.
struct Bare {
  struct entry {
    int64_t user = 0;
    core::WallTime lastBeat{};
    core::WallTime deadline{};
  };
  std::mutex mu;
  std::unordered_map<std::string, entry> m;
  std::atomic<bool> stop{false};
  std::thread pass;

  Bare() {
    for (int i = 0; i < kHolds; ++i) m[holdID(i)] = {i + 1, {}, {}};
    pass = std::thread([this] {
      while (!stop) {
        walk();
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Bare() {
    stop = true;
    pass.join();
  }
  int walk() {
    const core::WallTime now = core::RealClock().Now();
    int late = 0;
    std::lock_guard lk(mu);
    for (const auto& [id, e] : m)
      if (now - e.lastBeat > 600s || e.deadline < now) ++late;
    return late;
  }
  bool beat(const std::string& id, int64_t userID) {
    std::lock_guard lk(mu);
    auto it = m.find(id);
    if (it == m.end() || it->second.user != userID) return false;
    it->second.lastBeat = core::RealClock().Now();
    return true;
  }
};

Bare& bare() {
  static Bare b;
  return b;
}

// Ids and users prepared outside the timed loop.
struct Keys {
  std::vector<std::string> ids;
  std::vector<writesvc::User> users;
  Keys() {
    for (int i = 0; i < kHolds; ++i) {
      ids.push_back(holdID(i));
      users.push_back(user(i));
    }
  }
};
const Keys& keys() {
  static Keys k;
  return k;
}

void BM_Heartbeat(benchmark::State& state) {
  World& w = world();
  const Keys& k = keys();
  int i = static_cast<int>(state.thread_index()) * 61;
  for (auto _ : state) {
    const int n = i++ % kHolds;
    benchmark::DoNotOptimize(w.svc->Heartbeat(k.users[n], k.ids[n]));
  }
}
BENCHMARK(BM_Heartbeat)->Threads(16)->UseRealTime();

// Comparable: the same ids and users from 16 threads, found and stamped under one lock.
void BM_HeartbeatBareMap(benchmark::State& state) {
  Bare& b = bare();
  const Keys& k = keys();
  int i = static_cast<int>(state.thread_index()) * 61;
  for (auto _ : state) {
    const int n = i++ % kHolds;
    benchmark::DoNotOptimize(b.beat(k.ids[n], k.users[n].ID));
  }
}
BENCHMARK(BM_HeartbeatBareMap)->Threads(16)->UseRealTime();

void BM_WatchdogPass(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) writesvc::detail::ServiceTestPeer::Check(*w.svc);
}
BENCHMARK(BM_WatchdogPass);

// Comparable: the same 1,000 holds, each checked for silence and deadline under one lock.
void BM_WalkBareMap(benchmark::State& state) {
  Bare& b = bare();
  for (auto _ : state) benchmark::DoNotOptimize(b.walk());
}
BENCHMARK(BM_WalkBareMap);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  kel::bench::Goal(
      "heartbeat time to the bare map's",
      kel::bench::Ratio(rep.Seconds("BM_Heartbeat/"), rep.Seconds("BM_HeartbeatBareMap")), "<=", 2);
  kel::bench::Goal("watchdog pass time to the bare walk's",
                   kel::bench::Ratio(rep.Seconds("BM_WatchdogPass"), rep.Seconds("BM_WalkBareMap")),
                   "<=", 2);
  return 0;
}
