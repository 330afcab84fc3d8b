// The catalog: a reload of 1,000 machines with 100 tags each from PostgreSQL (needs
// KEL_TEST_PG; target under 2 s), and look-ups of such a snapshot by id, by path and by
// machine (target: 10 million look-ups by id per second on one core).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/rates.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace {

using namespace kel;

// The SQL in BM_ReloadFromDatabase repeats both sizes as literals, 1 to 1000 and 0 to 99, so a
// change here has to be made there as well.
constexpr int kMachines = 1000;
constexpr int kTagsPerMachine = 100;

// The same plant as the database holds, built in memory.
std::shared_ptr<const catalog::Snapshot> plant() {
  std::vector<catalog::Machine> machines;
  std::vector<catalog::Tag> rows;
  for (int m = 1; m <= kMachines; ++m) {
    catalog::Machine mc;
    mc.ID = m;
    mc.Name = "machine_" + std::to_string(m);
    mc.Protocol = "modbus_tcp";
    machines.push_back(mc);
    for (int i = 0; i < kTagsPerMachine; ++i) {
      catalog::Tag t;
      // Ids run without gaps: machine 1 has 1 to 100, machine 2 starts at 101 and machine 1000
      // ends at 100,000. randomIDs draws from exactly this range, so each id it yields exists in
      // the plant.
      t.ID = int64_t{m - 1} * kTagsPerMachine + i + 1;
      t.MachineID = m;
      t.Name = "tag_" + std::to_string(i);
      t.RegisterType = model::RegisterType("holding_register");
      t.Address = i;
      t.Spec.DataType = decode::DataType("INT16");
      rows.push_back(std::move(t));
    }
  }
  return catalog::Snapshot::Build(std::move(machines), std::move(rows));
}

// The fixed seed gives each run the same sequence, which keeps results comparable, while the
// random order keeps look-ups from walking the tags one after another.
std::vector<int64_t> randomIDs(size_t n) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int64_t> d(1, int64_t{kMachines} * kTagsPerMachine);
  std::vector<int64_t> ids(n);
  for (auto& id : ids) id = d(rng);
  return ids;
}

void BM_TagByID(benchmark::State& state) {
  auto s = plant();
  // The number of ids must stay a power of two, because the loop wraps its index with a mask: at
  // 65,536 the mask brings it back to 0. Drawing them here keeps the generator out of the timed
  // loop.
  const auto ids = randomIDs(1 << 16);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->Tag(ids[i++ & (ids.size() - 1)]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TagByID);

void BM_TagByIDFromCatalog(benchmark::State& state) {
  // The hot readers' pattern: one atomic load of the snapshot, then a batch of look-ups.
  struct NoQ final : store::Q {
    // Each override only returns an error; the class exists to give Catalog the query interface it
    // is constructed with, so that this benchmark runs without a database.
    Result<store::CommandTag> Exec(const core::Context&, std::string_view,
                                   const store::Args&) override {
      return Err::New("unused");
    }
    Result<store::Rows> Query(const core::Context&, std::string_view, const store::Args&) override {
      return Err::New("unused");
    }
    store::RowResult QueryRow(const core::Context&, std::string_view, const store::Args&) override {
      return store::RowResult(Err::New("unused"));
    }
  } q;
  catalog::Catalog c(q);
  const auto ids = randomIDs(1 << 16);
  size_t i = 0;
  for (auto _ : state) {
    auto s = c.Snapshot();
    // One snapshot serves 64 look-ups, which spreads the cost of fetching it. The item count below
    // is multiplied by the same 64, so the two must change together.
    for (int k = 0; k < 64; ++k) benchmark::DoNotOptimize(s->Tag(ids[i++ & (ids.size() - 1)]));
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_TagByIDFromCatalog);

void BM_Resolve(benchmark::State& state) {
  auto s = plant();
  std::vector<std::string> paths;
  // The paths come from the snapshot's own tags, so Resolve is asked for existing ones, and the
  // strings are built before timing starts.
  for (int64_t id : randomIDs(1 << 12)) paths.push_back(s->Tag(id)->Path);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s->Resolve(paths[i++ & (paths.size() - 1)]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Resolve);

// Fills a fresh database with the plant and times only Reload. Any failure on the way marks the
// benchmark as skipped with the error text and returns.
void BM_ReloadFromDatabase(benchmark::State& state) {
  if (!std::getenv("KEL_TEST_PG")) {
    state.SkipWithError("KEL_TEST_PG is not set");
    return;
  }
  // Declared before the store, so on return it is destroyed after the store that connects to it.
  auto db = pgtest::FreshDatabase();
  if (!db) {
    state.SkipWithError(db.err().Text().c_str());
    return;
  }
  core::Context ctx;
  auto st = store::Store::Open(ctx, (*db)->URL());
  if (!st) {
    state.SkipWithError(st.err().Text().c_str());
    return;
  }
  store::Pool& pool = (*st)->Pool();
  // The order matters: groups name machine ids, and tags name group ids, which equal the machine
  // ids here. ANALYZE comes last so that the planner has statistics on the filled tables when
  // Reload queries them.
  for (const char* sql :
       {"INSERT INTO machines (id, name, protocol, ip) SELECT m, 'machine_' || m, "
        "'modbus_tcp', '10.0.0.1' FROM generate_series(1, 1000) m",
        "INSERT INTO register_groups (id, machine_id, register_type, start_address, "
        "end_address) SELECT m, m, 'holding_register', 0, 199 FROM generate_series(1, 1000) m",
        "INSERT INTO tags (group_id, machine_id, name, address, data_type, unit, description) "
        "SELECT m, m, 'tag_' || i, i, 'INT16', 'bar', 'a tag of the benchmark plant' "
        "FROM generate_series(1, 1000) m, generate_series(0, 99) i",
        "ANALYZE"}) {
    if (auto r = pool.Exec(ctx, sql); !r) {
      state.SkipWithError(r.err().Text().c_str());
      return;
    }
  }
  catalog::Catalog c(pool);
  for (auto _ : state) {
    if (kel::Err e = c.Reload(ctx)) {
      state.SkipWithError(e.Text().c_str());
      return;
    }
  }
  // Extrapolated from machine 1, not counted: its 100 tags times 1,000 machines show as 100,000.
  state.counters["tags"] = static_cast<double>(c.Snapshot()->MachineTags(1).size() * kMachines);
  (*st)->Close();
}
// The fixed count of five replaces the library's own choice, which would repeat until a minimum
// time is reached.
BENCHMARK(BM_ReloadFromDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  // The goals below read their figures from rep, so the benchmarks must have run first; if RunAll
  // reports failure, no goal is stated and the exit code is 1.
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  kel::bench::Goal("reload from the database in s", rep.Seconds("BM_ReloadFromDatabase"), "<", 2);
  kel::bench::Goal("look-ups by id per second on one core in millions",
                   kel::bench::Ratio(rep.Rate("BM_TagByID"), 1e6), ">=", 10);
  return 0;
}
