// A report dashboard of four trend widgets, each over one of four tags logged in one
// data table of 500,000 rows (one a second), rendered whole, against history::Load of
// the same four series alone, in the same run. Goal: the render takes at most 1.25
// times the loads.
#include <benchmark/benchmark.h>
#include <date/tz.h>

#include <cstdio>
#include <cstdlib>

#include "bench/rates.hpp"
#include "internal/history/series.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/reports/dashpdf.hpp"
#include "internal/store/store.hpp"

namespace {

using namespace kel;
// Must equal the number of rows that the generate_series in init writes: 0 to 499999 is 500,000.
constexpr int64_t kRows = 500000;
const core::WallTime kFrom = core::WallTime(std::chrono::seconds(1767225600));
// The last row lies at kFrom + 499,999 s, one second before kTo, so the period holds every row
// whether or not a reader includes its end.
const core::WallTime kTo = kFrom + std::chrono::seconds(kRows);

// Members are destroyed in reverse order, so the store goes before the database it is connected
// to. A failed init leaves ok false and perhaps st null, so the cases test ok before they touch
// st.
struct World {
  std::unique_ptr<pgtest::Database> db;
  std::unique_ptr<store::Store> st;
  core::Context ctx;
  std::vector<int64_t> tags;
  bool ok = false;

  World() { ok = init(); }
  bool init() {
    auto d = pgtest::FreshDatabase();
    if (!d) return fail(d.err());
    db = std::move(*d);
    auto s = store::Store::Open(ctx, db->URL());
    if (!s) return fail(s.err());
    st = std::move(*s);
    store::Q& q = st->Pool();
    int64_t machine = 0, group = 0, table = 0;
    if (auto e = q.QueryRow(ctx,
                            "INSERT INTO machines (name, protocol, ip) VALUES ('bench_press', "
                            "'modbus_tcp', '127.0.0.1') RETURNING id")
                     .Scan(machine))
      return fail(e);
    if (auto e = q.QueryRow(ctx,
                            "INSERT INTO register_groups (machine_id, register_type, "
                            "start_address, end_address) VALUES ($1, 'holding_register', 0, 99) "
                            "RETURNING id",
                            {machine})
                     .Scan(group))
      return fail(e);
    if (auto e =
            q.QueryRow(ctx, "INSERT INTO data_tables (name) VALUES ('bench_trend') RETURNING id")
                .Scan(table))
      return fail(e);
    // Left without its closing bracket: the loop appends t0 to t3, and the bracket is added where
    // the statement is run. The table and data_table_columns thus get the same names in the same
    // order.
    std::string ddl = "CREATE TABLE data.bench_trend (ts timestamptz NOT NULL";
    for (int64_t i = 0; i < 4; ++i) {
      const std::string name = "t" + std::to_string(i);
      int64_t tag = 0;
      // A FLOAT32 fills two 16-bit registers, so the addresses step by two: 0, 2, 4 and 6, inside
      // the group's 0 to 99.
      if (auto e = q.QueryRow(ctx,
                              "INSERT INTO tags (group_id, machine_id, name, address, data_type) "
                              "VALUES ($1, $2, $3, $4, 'FLOAT32') RETURNING id",
                              {group, machine, name, i * 2})
                       .Scan(tag))
        return fail(e);
      tags.push_back(tag);
      auto r = q.Exec(ctx,
                      "INSERT INTO data_table_columns (data_table_id, column_name, column_type, "
                      "tag_id, sort_order) VALUES ($1, $2, 'double precision', $3, $4)",
                      {table, name, tag, i});
      if (!r) return fail(r.err());
      ddl += ", " + name + " double precision";
    }
    // The order matters: create, fill, then ANALYZE, so that the planner has statistics of the
    // filled table. The INSERT's last four expressions go to t0 to t3 by position.
    for (std::string sql : {ddl + ")",
                            std::string("INSERT INTO data.bench_trend SELECT $1::timestamptz + g * "
                                        "interval '1 second', sin(g / 600.0), cos(g / 900.0), "
                                        "g * 0.001, g % 100 FROM generate_series(0, 499999) g"),
                            std::string("ANALYZE data.bench_trend")}) {
      auto r = sql.starts_with("INSERT") ? q.Exec(ctx, sql, {kFrom}) : q.Exec(ctx, sql);
      if (!r) return fail(r.err());
    }
    return true;
  }
  bool fail(const kel::Err& e) {
    std::fprintf(stderr, "bench_dashpdf: %s\n", e.Text().c_str());
    return false;
  }
};

World& world() {
  // Built on the first call, before that case's timed loop, and kept, so the rows are loaded once
  // however often the library reruns a case.
  static World w;
  return w;
}

void BM_RenderFourTrends(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  reports::DashboardOptions o;
  o.DB = &w.st->Pool();
  o.Loc = date::locate_zone("UTC");
  o.From = kFrom;
  o.To = kTo;
  dashboards::Tab tab{"t", "Trends", {}};
  // A grid of two by two, with offsets (0, 0), (6, 0), (0, 12) and (6, 12). Each widget names its
  // own tag by database id.
  for (size_t i = 0; i < w.tags.size(); ++i)
    tab.Widgets.push_back(
        dashboards::Widget{"w" + std::to_string(i), "trend", static_cast<int64_t>(i % 2) * 6,
                           static_cast<int64_t>(i / 2) * 12, 6, 12, "Trend " + std::to_string(i),
                           "{\"tags\":[{\"tagId\":" + std::to_string(w.tags[i]) + "}]}"});
  o.Definition.Tabs = {tab};
  for (auto _ : state) {
    auto pdf = reports::DashboardPDF(w.ctx, o);
    if (!pdf) return state.SkipWithError(pdf.err().Text().c_str());
    benchmark::DoNotOptimize(pdf->data());
  }
  state.SetItemsProcessed(state.iterations() * kRows * 4);
}
// Wall time, because PostgreSQL does its share of the work in another process, whose CPU time this
// one's clock would miss.
BENCHMARK(BM_RenderFourTrends)->Unit(benchmark::kMillisecond)->UseRealTime();

// Comparable: the same four series and period, read by the history reader the render uses.
void BM_LoadFourSeries(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  for (auto _ : state) {
    for (int64_t tag : w.tags) {
      auto s = history::Load(w.ctx, w.st->Pool(), tag, kFrom, kTo);
      if (!s) return state.SkipWithError(s.err().Text().c_str());
      benchmark::DoNotOptimize(s->Points.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows * 4);
}
BENCHMARK(BM_LoadFourSeries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (kel::bench::HavePG("bench_dashpdf") && !kel::bench::RunAll(argc, argv, rep)) return 1;
  // Both cases count 500,000 x 4 = 2,000,000 values an iteration, so dividing the loads' rate by
  // the render's gives a ratio of times: loads of 1 s and a render of 1.25 s are 2,000,000 and
  // 1,600,000 values/s, which is 1.25.
  kel::bench::Goal(
      "render time to the loads'",
      kel::bench::Ratio(rep.Rate("BM_LoadFourSeries"), rep.Rate("BM_RenderFourTrends")),
      "<=", 1.25);
  return 0;
}
