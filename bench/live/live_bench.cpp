// The live cache's hot paths: one writer reporting scan cycles while 100 live
// subscribers (each selecting 1% of 100,000 tags by id) are pumped, and snapshots of the
// whole cache.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/rates.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/live/live.hpp"
#include "internal/live/subscriber.hpp"

namespace {

using namespace kel;

constexpr int kMachines = 100;
constexpr int kTagsPerMachine = 1000;
constexpr int kSubscribers = 100;
constexpr int kTagsPerSubscriber = kMachines * kTagsPerMachine / 100;

int64_t tagID(int m, int i) { return int64_t{m} * 10000 + i; }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             core::RealClock().Now().time_since_epoch())
      .count();
}

// 100 machines of 1000 tags, every tag holding a value, and the subscribers with their
// pump threads (which read as a live-channel connection does).
struct World {
  live::Cache cache;
  std::vector<std::vector<live::Value>> cycles;  // one reusable cycle per machine
  std::vector<std::unique_ptr<live::Subscriber>> subs;
  std::vector<std::thread> pumps;
  std::atomic<int64_t> delivered{0};
  core::Context ctx;
  core::CancelFunc stop;

  World() {
    for (int m = 1; m <= kMachines; ++m) {
      live::Machine mach;
      mach.ID = m;
      mach.Name = "Machine " + std::to_string(m);
      mach.LineID = m % 10;
      mach.ScanMs = 1000;
      std::vector<live::Value> cycle;
      for (int i = 0; i < kTagsPerMachine; ++i) {
        mach.Tags.push_back({tagID(m, i), "tag_" + std::to_string(i), i % 3 ? "" : "bar"});
        live::Value v;
        v.TagID = tagID(m, i);
        v.V = 0.0;
        v.Q = live::kGood;
        cycle.push_back(v);
      }
      cache.SetMachine(mach);
      cycles.push_back(std::move(cycle));
    }
    for (int m = 1; m <= kMachines; ++m) step(m, 0);

    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> pickM(1, kMachines), pickT(0, kTagsPerMachine - 1);
    auto [c, cancel] = core::WithCancel(core::Context::Background());
    ctx = c;
    stop = cancel;
    for (int s = 0; s < kSubscribers; ++s) {
      std::unordered_set<int64_t> picked;
      while (static_cast<int>(picked.size()) < kTagsPerSubscriber)
        picked.insert(tagID(pickM(rng), pickT(rng)));
      live::Filter f;
      f.Tags.assign(picked.begin(), picked.end());
      subs.push_back(cache.Subscribe());
      subs.back()->Replace(f);
    }
    for (auto& s : subs)
      pumps.emplace_back([this, sp = s.get()] {
        // Each connection has its own context, as the live channel gives it.
        auto [own, release] = core::WithCancel(ctx);
        for (;;) {
          auto r = sp->Next(own);
          if (!r) {
            release();
            return;
          }
          delivered += static_cast<int64_t>(r->size());
        }
      });
  }

  ~World() {
    stop();
    for (auto& t : pumps) t.join();
  }

  // One scan cycle of machine m in which every value changes.
  void step(int m, int64_t n) {
    std::vector<live::Value>& cycle = cycles[m - 1];
    const int64_t ts = nowMs();
    for (live::Value& v : cycle) {
      v.V = static_cast<double>(n) + 0.5;
      v.TS = ts;
    }
    live::Status st;
    st.Status = live::kOnline;
    st.TS = ts;
    st.LastSeen = ts;
    st.LatencyMs = n % 13;
    cache.Update(m, cycle, st);
  }
};

World& world() {
  static World* w = new World();  // left to the process exit; pumps run to the end
  return *w;
}

void BM_UpdateWithSubscribers(benchmark::State& state) {
  World& w = world();
  int64_t n = 1;
  int m = 1;
  const int64_t before = w.delivered.load();
  for (auto _ : state) {
    w.step(m, n);
    if (++m > kMachines) {
      m = 1;
      ++n;
    }
  }
  state.SetItemsProcessed(state.iterations() * kTagsPerMachine);
  state.counters["delivered"] = static_cast<double>(w.delivered.load() - before);
}
BENCHMARK(BM_UpdateWithSubscribers)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// Cycles that change nothing: the cost an unchanging plant puts on the cache.
void BM_UpdateUnchanged(benchmark::State& state) {
  World& w = world();
  int m = 1;
  for (auto _ : state) {
    w.step(m, -1);
    if (++m > kMachines) m = 1;
  }
  state.SetItemsProcessed(state.iterations() * kTagsPerMachine);
}
BENCHMARK(BM_UpdateUnchanged)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SnapshotAll(benchmark::State& state) {
  World& w = world();
  size_t values = 0;
  for (auto _ : state) {
    live::Snapshot s = w.cache.Snapshot({});
    values = s.Values.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_SnapshotAll)->Unit(benchmark::kMillisecond);

void BM_SnapshotOnePercent(benchmark::State& state) {
  World& w = world();
  live::Filter f;
  for (int i = 0; i < kTagsPerSubscriber; ++i) f.Tags.push_back(tagID(1 + i % kMachines, i));
  for (auto _ : state) benchmark::DoNotOptimize(w.cache.Snapshot(f));
}
BENCHMARK(BM_SnapshotOnePercent)->Unit(benchmark::kMillisecond);

void BM_Latest(benchmark::State& state) {
  World& w = world();
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.cache.Latest(tagID(1 + i % kMachines, i % kTagsPerMachine)));
    ++i;
  }
}
BENCHMARK(BM_Latest);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  kel::bench::Goal("updates per second with subscribers in millions",
                   rep.Rate("BM_UpdateWithSubscribers") / 1e6, ">=", 2);
  kel::bench::Goal("full snapshot in ms", rep.Seconds("BM_SnapshotAll") * 1e3, "<", 20);
  return 0;
}
