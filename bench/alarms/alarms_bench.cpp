// The alarm engine's pass: 10,000 enabled definitions on tags whose cached values are
// fresh and below their setpoints (a quiet plant: no transitions), against 10,000 bare
// reads of the live cache with the same catalogue lookups, to show what the engine
// adds. Goal: a pass under 25 ms, so two passes a second cost less than 5 % of a core.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/rates.hpp"
#include "internal/alarms/engine.hpp"
#include "internal/alarms/testing.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/live/live.hpp"

namespace {

using namespace kel;

constexpr int kMachines = 10;
constexpr int kTagsPerMachine = 1000;

int64_t tagID(int m, int i) { return int64_t{m} * 10000 + i; }

struct World {
  live::Cache cache;
  std::shared_ptr<const catalog::Snapshot> snap;
  std::unique_ptr<alarms::LiveSource> src = alarms::FromCache(cache);
  alarms::testing::SwitchQ db;
  std::unique_ptr<alarms::Engine> engine;
  std::vector<int64_t> ids;

  World() {
    std::vector<alarms::testing::MachineSpec> ms;
    std::vector<alarms::testing::TagSpec> ts;
    std::vector<alarms::Def> defs;
    for (int m = 1; m <= kMachines; ++m) {
      ms.push_back({m, "machine" + std::to_string(m)});
      live::Machine mach;
      mach.ID = m;
      mach.Name = "machine" + std::to_string(m);
      std::vector<live::Value> vals;
      for (int i = 0; i < kTagsPerMachine; ++i) {
        int64_t id = tagID(m, i);
        ids.push_back(id);
        mach.Tags.push_back({id, "tag" + std::to_string(i), "°C"});
        ts.push_back({id, m, "tag" + std::to_string(i), "°C"});
        live::Value v;
        v.TagID = id;
        v.V = decode::Value(50.0 + i % 10);
        v.Q = std::string(live::kGood);
        vals.push_back(std::move(v));
        alarms::Def d;
        d.ID = static_cast<int64_t>(defs.size()) + 1;
        d.TagID = id;
        d.Name = "high " + std::to_string(id);
        d.Condition = i % 2 ? "gt" : "le";
        d.Setpoint = i % 2 ? 80 : 10;
        d.Deadband = 1;
        d.Priority = 3;
        d.Enabled = true;
        defs.push_back(std::move(d));
      }
      cache.SetMachine(mach);  // no scan time: values never age
      live::Status st;
      st.Status = std::string(live::kOnline);
      cache.Update(m, vals, st);
    }
    snap = alarms::testing::Snapshot(ms, ts);
    alarms::EngineDeps d;
    d.db = &db;
    d.live = src.get();
    d.snapshot = [this] { return snap; };
    engine = std::make_unique<alarms::Engine>(std::move(d));
    engine->ApplyDefs(core::Context(), std::move(defs));
  }
};

World& world() {
  static World w;
  return w;
}

void BM_EvaluatePass(benchmark::State& state) {
  World& w = world();
  core::Context ctx;
  for (auto _ : state) w.engine->Evaluate(ctx);
  state.SetItemsProcessed(state.iterations() * w.ids.size());
}
BENCHMARK(BM_EvaluatePass)->Unit(benchmark::kMillisecond);

// Comparable: the same 10,000 tags, catalogue look-ups and cache reads, without the conditions.
void BM_BareLatestReads(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::shared_ptr<const catalog::Snapshot> s = w.snap;
    double sum = 0;
    for (int64_t id : w.ids) {
      const catalog::Tag* t = s->Tag(id);
      if (!t || !s->Machine(t->MachineID)) continue;
      std::optional<live::Value> v = w.cache.Latest(id);
      if (v && v->V.IsFloat()) sum += v->V.Float();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * w.ids.size());
}
BENCHMARK(BM_BareLatestReads)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  kel::bench::Goal("evaluation pass in ms", rep.Seconds("BM_EvaluatePass") * 1e3, "<", 25);
  return 0;
}
