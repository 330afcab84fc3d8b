// Build over 20 electricity counter meters with 31 days of rows logged every minute
// (892,800 values), against history::Load plus Compute (hour buckets, delta) of the
// same 20 tags, in the same run. Goal: Build takes at most 1.25 times the baseline.
#include <benchmark/benchmark.h>
#include <date/tz.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/rates.hpp"
#include "internal/aggregate/aggregate.hpp"
#include "internal/energy/summary.hpp"
#include "internal/history/series.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace {

using namespace kel;
// The inserted data and both benchmarks' item counts derive from this and kDays, so a change here
// resizes all of them together.
constexpr int kMeters = 20;
constexpr int kDays = 31;
// Midnight UTC, which is 01:00 in the Berlin zone used below, so the period does not start on a
// local day boundary.
const core::WallTime kFrom = core::WallTime(std::chrono::seconds(1767225600));  // 2026-01-01
const core::WallTime kTo = kFrom + std::chrono::hours(24 * kDays);

// st is declared after db and so is destroyed first: the store goes before the database it is
// connected to.
struct World {
  std::unique_ptr<pgtest::Database> db;
  std::unique_ptr<store::Store> st;
  core::Context ctx;
  std::vector<int64_t> tags;
  const date::time_zone* loc = date::locate_zone("Europe/Berlin");
  bool ok = false;

  // A failed setup leaves ok false, and db or st may then still be null, so each benchmark tests
  // ok before it touches the pool.
  World() { ok = init(); }
  // Needs st to be set. Only the error is kept; an empty Err tests false, which lets callers write
  // if (Err e = ...).
  kel::Err exec(const std::string& sql, const store::Args& args = {}) {
    auto r = st->Pool().Exec(ctx, sql, args);
    return r ? kel::Err() : r.err();
  }
  // The order follows the ids: each insert returns the key that later rows refer to. The first
  // error ends the setup.
  bool init() {
    auto d = pgtest::FreshDatabase();
    if (!d) return fail(d.err());
    db = std::move(*d);
    auto s = store::Store::Open(ctx, db->URL());
    if (!s) return fail(s.err());
    st = std::move(*s);
    int64_t machine = 0, group = 0, table = 0;
    store::Q& q = st->Pool();
    if (kel::Err e = q.QueryRow(ctx,
                                "INSERT INTO machines (name, protocol, ip) VALUES ('hall', "
                                "'modbus_tcp', '127.0.0.1') RETURNING id")
                         .Scan(machine))
      return fail(e);
    if (kel::Err e = q.QueryRow(ctx,
                                "INSERT INTO register_groups (machine_id, register_type, "
                                "start_address, end_address) VALUES ($1, 'holding_register', 0, "
                                "99) RETURNING id",
                                {machine})
                         .Scan(group))
      return fail(e);
    if (kel::Err e = q.QueryRow(ctx,
                                "INSERT INTO data_tables (name, interval_ms) VALUES "
                                "('bench_energy', 60000) RETURNING id")
                         .Scan(table))
      return fail(e);
    // create and values grow in the same loop because the later INSERT names no columns: the n-th
    // expression must land in the n-th column after ts.
    std::string create = "CREATE TABLE data.bench_energy (ts timestamptz NOT NULL";
    std::string values;
    for (int i = 0; i < kMeters; ++i) {
      const std::string col = "m" + std::to_string(i);
      int64_t tag = 0;
      // A FLOAT32 fills two 16-bit registers, hence i * 2: the last meter takes 38 and 39, inside
      // the group's 0 to 99.
      if (kel::Err e = q.QueryRow(ctx,
                                  "INSERT INTO tags (group_id, machine_id, name, address, "
                                  "data_type, unit) VALUES ($1, $2, $3, $4, 'FLOAT32', 'kWh') "
                                  "RETURNING id",
                                  {group, machine, col, i * 2})
                           .Scan(tag))
        return fail(e);
      tags.push_back(tag);
      if (kel::Err e = exec(
              "INSERT INTO data_table_columns (data_table_id, tag_id, column_name, column_type, "
              "sort_order) VALUES ($1, $2, $3, 'double precision', $4)",
              {table, tag, col, i}))
        return fail(e);
      if (kel::Err e = exec("INSERT INTO energy_meters (name, tag_id, utility, unit, method) "
                            "VALUES ($1, $2, 'electricity', 'kWh', 'counter')",
                            {"Meter " + std::to_string(i), tag}))
        return fail(e);
      // Column names cannot be bound as parameters, so they are joined into the SQL text.
      create += ", " + col + " double precision";
      // A counter climbing by a little more each minute, per meter.
      values += ", g * " + std::to_string(0.5 + i * 0.01);
    }
    if (kel::Err e = exec(create + ")")) return fail(e);
    // generate_series includes both ends, hence the - 1: g runs from 0 to 44,639, giving 44,640
    // rows, the last one minute before kTo.
    if (kel::Err e = exec("INSERT INTO data.bench_energy SELECT $1::timestamptz + g * interval "
                          "'1 minute'" +
                              values + " FROM generate_series(0, " +
                              std::to_string(kDays * 1440 - 1) + ") g",
                          {kFrom}))
      return fail(e);
    if (kel::Err e = exec("CREATE INDEX ON data.bench_energy (ts)")) return fail(e);
    // Gives the planner statistics before the first timed query instead of leaving that to
    // autovacuum, which could change plans mid-run.
    if (kel::Err e = exec("ANALYZE data.bench_energy")) return fail(e);
    return true;
  }
  bool fail(const kel::Err& e) {
    std::fprintf(stderr, "bench_energy: %s\n", e.Text().c_str());
    return false;
  }
};

// The static is built on the first call, and both benchmarks then read the same rows through the
// same pool.
World& world() {
  static World w;
  return w;
}

void BM_Build(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  for (auto _ : state) {
    auto s = energy::Build(w.ctx, w.st->Pool(), kFrom, kTo, "day", w.loc);
    // A summary with fewer meters would have done less work, so the count is checked as well as
    // the error.
    if (!s || s->Meters.size() != kMeters) return state.SkipWithError("build failed");
    benchmark::DoNotOptimize(s->Cost);
  }
  // The baseline uses the same item formula, so the ratio of the two rates is the inverse of the
  // ratio of their times.
  state.SetItemsProcessed(state.iterations() * kMeters * kDays * 1440);
}
// PostgreSQL works in other processes, whose CPU time this thread's clock would miss, so wall time
// is measured.
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->UseRealTime();

// Comparable: the same 20 tags and period, loaded and bucketed as Build does, with no costs.
void BM_LoadAndCompute(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  // Made once, outside the timed loop, so its construction is not charged to the baseline.
  const aggregate::Bucketer hours = aggregate::NewBucketer("hour", w.loc, {});
  for (auto _ : state) {
    for (int64_t tag : w.tags) {
      auto s = history::Load(w.ctx, w.st->Pool(), tag, kFrom, kTo);
      if (!s) return state.SkipWithError("load failed");
      auto out = aggregate::Compute(s->Points, hours, "delta", s->MaxGap, kFrom, kTo);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kMeters * kDays * 1440);
}
BENCHMARK(BM_LoadAndCompute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  // Without PostgreSQL the && skips the run and the exit code stays 0; only a failed run returns
  // 1.
  if (kel::bench::HavePG("bench_energy") && !kel::bench::RunAll(argc, argv, rep)) return 1;
  // The baseline's rate goes on top because time is the inverse of rate: 10 million items/s
  // against Build's 8 million gives 1.25, just within the goal.
  kel::bench::Goal("build time to the baseline's",
                   kel::bench::Ratio(rep.Rate("BM_LoadAndCompute"), rep.Rate("BM_Build")),
                   "<=", 1.25);
  return 0;
}
