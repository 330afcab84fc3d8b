// readLogged of 20,000 rows x 4 columns under two filter conditions, and the XY pass
// over them, against the same SELECT run as a plain query whose values are copied into
// a vector, in the same run. Goal: at least 0.8 of the plain query's rows per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/rates.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/reports/dashlogged.hpp"

namespace {

using namespace kel;
// Also the limit given to readLogged and to the plain query, and the size the read is checked
// against; generate_series(0, 19999) in init must agree with it.
constexpr int64_t kRows = 20000;
const core::WallTime kFrom = core::WallTime(std::chrono::seconds(1767225600));

struct World {
  std::unique_ptr<pgtest::Database> db;
  std::unique_ptr<store::Store> st;
  int64_t table = 0;
  core::Context ctx;
  // Points into this World, at ctx and the store's pool, so the object must stay where it was
  // built; world() keeps it in a static.
  reports::rowSource src;
  bool ok = false;

  World() { ok = init(); }
  bool init() {
    auto d = pgtest::FreshDatabase();
    if (!d) return fail(d.err());
    db = std::move(*d);
    auto s = store::Store::Open(ctx, db->URL());
    if (!s) return fail(s.err());
    st = std::move(*s);
    if (kel::Err e = st->Pool()
                         .QueryRow(ctx,
                                   "INSERT INTO data_tables (name) VALUES ('bench_rows') "
                                   "RETURNING id")
                         .Scan(table))
      return fail(e);
    // Must match the names and types in the CREATE TABLE below, as these entries only describe
    // that table.
    const char* cols[4][2] = {
        {"line", "text"}, {"grade", "text"}, {"x", "double precision"}, {"y", "double precision"}};
    for (int64_t i = 0; i < 4; ++i) {
      auto r = st->Pool().Exec(ctx,
                               "INSERT INTO data_table_columns (data_table_id, column_name, "
                               "column_type, sort_order) VALUES ($1, $2, $3, $4)",
                               {table, cols[i][0], cols[i][1], i});
      if (!r) return fail(r.err());
    }
    for (const char* sql :
         {"CREATE TABLE data.bench_rows (ts timestamptz NOT NULL, line text, grade text, x double "
          "precision, y double precision)",
          "INSERT INTO data.bench_rows SELECT $1::timestamptz + g * interval '1 second', 'L1', "
          "'A', g * 0.5, sin(g) FROM generate_series(0, 19999) g"}) {
      const bool insert = std::string_view(sql).starts_with("INSERT");
      auto r = insert ? st->Pool().Exec(ctx, sql, {kFrom}) : st->Pool().Exec(ctx, sql);
      if (!r) return fail(r.err());
    }
    src.ctx = &ctx;
    src.q = &st->Pool();
    // Both conditions accept every row, since the fill writes only L1 and A. They add the work of
    // filtering without shrinking the result.
    src.filters = {dashboards::Filter{"l", "Line", table, "line", "=", "L1"},
                   dashboards::Filter{"g", "Grade", table, "grade", "in", "A, B"}};
    return true;
  }
  bool fail(const kel::Err& e) {
    std::fprintf(stderr, "bench_dashrows: %s\n", e.Text().c_str());
    return false;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_ReadLoggedAndXY(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  reports::xyProps xy;
  xy.tableId = w.table;
  xy.xColumn = "x";
  xy.yColumn = "y";
  xy.groupColumn = "line";
  for (auto _ : state) {
    // Six hours are 21,600 s and the rows span 19,999 s, so neither the period nor the limit cuts
    // any off. A different count means a failed or partial read, whose time could not be compared.
    auto rows =
        reports::readLogged(w.src, w.table, {}, kFrom, kFrom + std::chrono::hours(6), kRows, true);
    if (!rows || static_cast<int64_t>(rows->rows.size()) != kRows)
      return state.SkipWithError("short read");
    benchmark::DoNotOptimize(rows->rows.data());
    auto data = reports::xyData(w.src, xy, kFrom, kFrom + std::chrono::hours(6));
    benchmark::DoNotOptimize(data.series.data());
  }
  // An iteration makes two passes but counts the rows once; BM_PlainQuery counts its two passes
  // the same way, so the ratio is unaffected.
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ReadLoggedAndXY)->Unit(benchmark::kMillisecond)->UseRealTime();

// Comparable: the rows pass's own SELECT over the same rows, run twice as the two passes are
// (the XY pass reads four of its five columns), each value copied out as a reader must.
void BM_PlainQuery(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  struct row {
    core::WallTime ts;
    // The table allows null in these four columns, but not in ts.
    std::optional<std::string> line, grade;
    std::optional<double> x, y;
  };
  for (auto _ : state) {
    std::vector<row> out;
    for (int pass = 0; pass < 2; ++pass) {
      // clear() keeps the capacity, so the second pass fills memory the first has allocated.
      out.clear();
      // The conditions mirror src.filters: $3 is the Line filter's L1, and $4 an array for the
      // Grade filter's list "A, B". A change to one must be made in the other, or the two cases no
      // longer do the same work.
      auto rows = w.src.q->Query(
          w.ctx,
          "SELECT \"ts\", \"line\", \"grade\", \"x\", \"y\" FROM \"data\".\"bench_rows\" WHERE "
          "\"ts\" >= $1 AND \"ts\" < $2 AND \"line\" = $3 AND \"grade\" = ANY($4) ORDER BY "
          "\"ts\" ASC LIMIT $5",
          {kFrom, kFrom + std::chrono::hours(6), "L1", std::vector<std::string>{"A", "B"}, kRows});
      if (!rows) return state.SkipWithError("query");
      while (rows->Next()) {
        row r;
        if (rows->Scan(r.ts, r.line, r.grade, r.x, r.y)) return state.SkipWithError("scan");
        out.push_back(std::move(r));
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PlainQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (kel::bench::HavePG("bench_dashrows") && !kel::bench::RunAll(argc, argv, rep)) return 1;
  // The measured case comes first, as a higher rate is better: 100 ms an iteration is 200,000
  // rows/s for the plain query, and 125 ms is 160,000 for the logged rows, a ratio of 0.8, which
  // just meets the goal.
  kel::bench::Goal("logged rows' rate to the plain query's",
                   kel::bench::Ratio(rep.Rate("BM_ReadLoggedAndXY"), rep.Rate("BM_PlainQuery")),
                   ">=", 0.8);
  return 0;
}
