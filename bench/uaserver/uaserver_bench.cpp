// The OPC UA server's change loop over 10,000 tags with one in ten changing per tick,
// against the live snapshot alone of the same cache (goal: a tick costs at most 1.5
// times the snapshot).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/rates.hpp"
#include "internal/live/live.hpp"
#include "internal/uaserver/server.hpp"

namespace {

using namespace kel;

constexpr int kMachines = 10;
constexpr int kTagsPerMachine = 1000;

struct World {
  live::Cache cache;
  std::vector<std::vector<live::Value>> cycles;
  int64_t round = 0;

  World() {
    for (int m = 1; m <= kMachines; ++m) {
      live::Machine mach;
      mach.ID = m;
      mach.Name = "machine_" + std::to_string(m);
      mach.ScanMs = 500;
      std::vector<live::Value> cycle;
      for (int i = 0; i < kTagsPerMachine; ++i) {
        const int64_t id = int64_t{m} * 10000 + i;
        mach.Tags.push_back({id, "tag_" + std::to_string(i), ""});
        live::Value v;
        v.TagID = id;
        v.Machine = mach.Name;
        v.Tag = "tag_" + std::to_string(i);
        v.V = 0.0;
        v.Q = live::kGood;
        v.TS = 1;
        cycle.push_back(v);
      }
      cache.SetMachine(mach);
      cycles.push_back(std::move(cycle));
    }
    step();
  }

  // One scan of every machine in which one tag in ten changes.
  void step() {
    ++round;
    for (int m = 0; m < kMachines; ++m) {
      auto& cycle = cycles[size_t(m)];
      for (size_t i = size_t(round % 10); i < cycle.size(); i += 10) cycle[i].V = double(round);
      live::Status st;
      st.MachineID = m + 1;
      st.Status = live::kOnline;
      cache.Update(m + 1, cycle, st);
    }
  }
};

// Comparable: the same 10,000 values of the same cache after the same scans, read once.
void BM_Snapshot(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    state.PauseTiming();
    w.step();
    state.ResumeTiming();
    benchmark::DoNotOptimize(w.cache.Snapshot(live::Filter{}));
  }
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

void BM_ChangeTick(benchmark::State& state) {
  World w;
  auto srv = uaserver::Server::New({}, {}, core::Logger(),
                                   std::make_shared<live::CacheReader>(w.cache), nullptr);
  srv->Changes();  // the first tick counts everything
  for (auto _ : state) {
    state.PauseTiming();
    w.step();
    state.ResumeTiming();
    auto changed = srv->Changes();
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_ChangeTick)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  kel::bench::Goal("change tick time to the snapshot's",
                   kel::bench::Ratio(rep.Seconds("BM_ChangeTick"), rep.Seconds("BM_Snapshot")),
                   "<=", 1.5);
  return 0;
}
