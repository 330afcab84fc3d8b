// Record tables at their row limit, 50,000 rows x 10 columns:
// - the query route (two filter leaves, a search and a two-key sort) against Rows alone
//   for the same table, in the same run; goal: the query takes at most 1.5 times the load;
// - a dry-run import plan of a 50,000-line CSV (the same columns, every line matching a
//   row by its unique code) against ReadGrid of the same file alone; goal: at most 5 times;
// - an import of 10,000 new lines into a table with a formula column over every filled
//   cell of the row against the same import into the table without it; goal: at most
//   1.2 times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/rates.hpp"
#include "internal/api/api.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/records/records.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/base64.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/records/grid.hpp"
#include "internal/records/store.hpp"
#include "internal/records/values.hpp"
#include "internal/reports/recordformula.hpp"
#include "internal/store/store.hpp"

namespace {

using namespace kel;
constexpr int kRows = 50000;

// Database, server and request data shared by all the benchmarks here. Members are destroyed in
// reverse order, so the handlers go before the server, the server before the sessions and tokens
// it points to, and the store before its database. Keep that order when adding members.
struct World {
  std::unique_ptr<pgtest::Database> db;
  std::unique_ptr<store::Store> st;
  core::Context ctx;
  auth::Tokens tokens{"bench-secret", core::RealClock()};
  api::testing::MemorySessions sessions{core::RealClock()};
  std::unique_ptr<api::Server> server;
  std::unique_ptr<api::Records> recs;
  int64_t table = 0;
  std::string csv, importBody;
  bool ok = false;

  World() { ok = init(); }
  // Each step uses what the one before it made. The first failure prints its error and leaves ok
  // false, which every benchmark checks before it touches the other members.
  bool init() {
    auto d = pgtest::FreshDatabase();
    if (!d) return fail(d.err());
    db = std::move(*d);
    auto s = store::Store::Open(ctx, db->URL());
    if (!s) return fail(s.err());
    st = std::move(*s);
    api::ServerDeps sd;
    sd.tokens = &tokens;
    sd.sessions = &sessions;
    sd.log = core::Logger(
        core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
    server = api::NewServer(std::move(sd));
    recs = std::make_unique<api::Records>(
        *server, api::RecordDeps{&st->Pool(), nullptr, reports::RecordRowFormula});

    // The unique code column is the one by which the import's lines find their existing rows.
    const std::string cols = R"([{"key":"code","label":"Code","type":"text","unique":true},)"
                             R"({"key":"line","label":"Line","type":"text"},)"
                             R"({"key":"shift","label":"Shift","type":"text"},)"
                             R"({"key":"product","label":"Product","type":"text"},)"
                             R"({"key":"operator","label":"Operator","type":"text"},)"
                             R"({"key":"temp","label":"Temperature","type":"number"},)"
                             R"({"key":"pressure","label":"Pressure","type":"number"},)"
                             R"({"key":"weight","label":"Weight","type":"number"},)"
                             R"({"key":"batch","label":"Batch","type":"number"},)"
                             R"({"key":"remark","label":"Remark","type":"text"}])";
    // The table is created through the same handler that serves requests, with an empty id because
    // there is no table yet; its id is then read back by name.
    api::Response w =
        call("POST", "/admin/record-tables", {},
             R"({"name":"Bench checks","columns":)" + cols + "}", &api::Records::saveRecordTable);
    if (w.Status() != 200) return fail(kel::Err::New("table: " + w.Body()));
    if (kel::Err e = st->Pool()
                         .QueryRow(ctx, "SELECT id FROM record_tables WHERE name = 'Bench checks'")
                         .Scan(table))
      return fail(e);
    // Rows are generated inside the database by one statement. Row 9, for example, gets code C9,
    // line L1, shift A, product P9, operator op9, temperature 60.9, pressure 2.9, weight 109,
    // batch 0 and the remark "checked twice". The 1 added to the shift's index is needed because
    // PostgreSQL arrays start at 1.
    auto r = st->Pool().Exec(
        ctx,
        "INSERT INTO record_rows (table_id, data) SELECT $1, jsonb_build_object('code', 'C' || g, "
        "'line', 'L' || (g % 4), 'shift', (ARRAY['A','B','C'])[g % 3 + 1], 'product', 'P' || (g "
        "% 50), 'operator', 'op' || (g % 30), 'temp', 60 + (g % 400) / 10.0, 'pressure', 2 + (g "
        "% 70) / 10.0, 'weight', 100 + g % 13, 'batch', g / 100, 'remark', CASE WHEN g % 9 = 0 "
        "THEN 'checked twice' ELSE '' END) FROM generate_series(1, $2) g",
        {table, kRows});
    // After the insert, ANALYZE refreshes the planner's statistics, which a bulk load leaves
    // behind. Its result is dropped because it affects only how queries are planned, not what they
    // return.
    if (!r) return fail(r.err());
    (void)st->Pool().Exec(ctx, "ANALYZE record_rows");

    // The header carries the column labels, not the keys: "Temperature" rather than "temp".
    csv = "Code,Line,Shift,Product,Operator,Temperature,Pressure,Weight,Batch,Remark\n";
    for (int g = 1; g <= kRows; ++g)
      csv += "C" + std::to_string(g) + ",L" + std::to_string(g % 4) + "," +
             std::string(1, static_cast<char>('A' + g % 3)) + ",P" + std::to_string(g % 50) +
             ",op" + std::to_string(g % 30) + "," + std::to_string(60 + (g % 400) / 10.0) + "," +
             std::to_string(2 + (g % 70) / 10.0) + "," + std::to_string(100 + g % 13) + "," +
             std::to_string(g / 100) + "," + (g % 9 == 0 ? "checked again" : "") + "\n";
    // A dry run is asked for so that each pass plans against the same unchanged rows. The file
    // travels as Base64 inside the JSON body, so decoding it is part of the measured import.
    importBody = R"({"fileName":"checks.csv","mode":"update","dryRun":true,"file":")" +
                 core::Base64Encode(csv) + "\"}";
    return true;
  }
  // Returns false so that init can report an error and leave in one statement.
  bool fail(const kel::Err& e) {
    std::fprintf(stderr, "bench_records: %s\n", e.Text().c_str());
    return false;
  }
  // A request of an administrator straight to one handler.
  template <class Fn>
  api::Response call(std::string method, std::string path, std::string id, std::string body,
                     Fn fn) {
    // No routing takes place, so the path is not parsed for the id; the parameter is set by hand
    // below.
    api::testing::RequestSpec spec(method, "/api/v1" + path, {{"Content-Type", "application/json"}},
                                   std::move(body));
    api::Request req = api::testing::MakeRequest(spec);
    api::User u;
    u.ID = 1;
    u.Username = "boss";
    u.Role = "admin";
    // The identity is put straight into the context, as no login or session lookup runs before the
    // handler.
    req.ctx = api::WithIdentity(req.ctx, u, {});
    if (!id.empty()) req.params = {{"id", id}};
    api::Response w;
    ((*recs).*fn)(w, req);
    return w;
  }
};

// Built on the first call, which each benchmark makes before its timed loop, so the set-up is not
// measured. Later calls, including the library's repeated runs of one benchmark, get the same
// tables.
World& world() {
  static World w;
  return w;
}

void BM_Query(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  // The line filter keeps half of the rows, and the temperature filter those where g % 400 is
  // above 50, so 349 of every 400. There are only 50 products, so many rows tie on the first sort
  // key and the second one has work to do.
  const std::string body =
      R"({"filters":[{"column":"line","op":"in","values":["L1","L2"]},)"
      R"({"column":"temp","op":">","values":["65"]}],"search":"op1",)"
      R"("sort":[{"column":"product","dir":"asc"},{"column":"weight","dir":"desc"}],"limit":100})";
  for (auto _ : state) {
    api::Response r = w.call("POST", "/app/record-tables/" + std::to_string(w.table) + "/query",
                             std::to_string(w.table), body, &api::Records::queryRecords);
    // A failed request ends the run as an error, so that a quick error reply cannot pass for a
    // fast query.
    if (r.Status() != 200) return state.SkipWithError(("query: " + r.Body()).c_str());
    benchmark::DoNotOptimize(r.Body().data());
  }
  // Counts the rows of the table, not the rows returned, so that the rate can be divided into that
  // of the plain load.
  state.SetItemsProcessed(state.iterations() * kRows);
}
// Wall time is used because the handler waits for the database server, whose work does not show in
// this process's CPU time.
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond)->UseRealTime();

// Comparable: the same 50,000 rows read from the same table, with no filter, search or sort.
void BM_RowsAlone(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  for (auto _ : state) {
    auto rows = records::Rows(w.ctx, w.st->Pool(), w.table, false);
    // Checking the size ensures that the full table was loaded; a partial load would make the
    // comparison too fast.
    if (!rows || rows->size() != kRows) return state.SkipWithError("rows");
    benchmark::DoNotOptimize(rows->data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RowsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImportDryRun(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  for (auto _ : state) {
    // The request body was encoded during set-up, so the timed part begins with the handler's own
    // handling of it.
    api::Response r = w.call("POST", "/app/record-tables/" + std::to_string(w.table) + "/import",
                             std::to_string(w.table), w.importBody, &api::Records::importRecords);
    if (r.Status() != 200) return state.SkipWithError(("import: " + r.Body()).c_str());
    benchmark::DoNotOptimize(r.Body().data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ImportDryRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// Comparable: the same CSV bytes and lines, read into cells without matching or planning.
void BM_ReadGridAlone(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  for (auto _ : state) {
    // The file has 50,001 lines with its header, the same number as is passed here.
    auto g = records::ReadGrid("checks.csv", w.csv, 50001);
    if (!g) return state.SkipWithError("grid");
    benchmark::DoNotOptimize(g->data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ReadGridAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Imports 10,000 new lines into a fresh table each pass, with or without a formula column
// that reads every filled cell of its row (a row formula names its cells: a range of
// sheet cells reads nothing in a row, so it would measure no work).
constexpr int kImportLines = 10000;

// Codes start with N and run from 1, so they are unique within the file; the first line is
// N1,L1,60.100000,101.
std::string importCSV() {
  std::string csv = "Code,Line,Temperature,Weight\n";
  for (int g = 1; g <= kImportLines; ++g)
    csv += "N" + std::to_string(g) + ",L" + std::to_string(g % 4) + "," +
           std::to_string(60 + (g % 400) / 10.0) + "," + std::to_string(100 + g % 13) + "\n";
  return csv;
}

void importInto(benchmark::State& state, bool withFormula) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  // Encoded once and shared by both variants, before any timed loop. There is no dryRun here,
  // unlike the import above, so the rows are really written.
  static const std::string body =
      R"({"fileName":"new.csv","mode":"fail","file":")" + core::Base64Encode(importCSV()) + "\"}";
  // Counts on across both variants and all runs, so each table gets a new name, such as "Plain 3"
  // and then "Formula 4". The lookup of the id by name relies on this.
  static int made = 0;
  for (auto _ : state) {
    // Creating the table is kept out of the time. Each pass needs a new one because the code
    // column is unique and every pass imports the same codes.
    state.PauseTiming();
    const std::string name = (withFormula ? "Formula " : "Plain ") + std::to_string(++made);
    std::string cols = R"([{"key":"code","label":"Code","type":"text","unique":true},)"
                       R"({"key":"line","label":"Line","type":"text"},)"
                       R"({"key":"temp","label":"Temperature","type":"number"},)"
                       R"({"key":"weight","label":"Weight","type":"number"})";
    // The condition holds for every line, as code and line are never empty, so the sum is always
    // computed: the first line has lengths 2 + 2 and a total of 60.1 + 101 = 161.1.
    if (withFormula)
      cols += R"j(,{"key":"total","label":"Total","type":"number",)j"
              R"j("formula":"=IF(LEN(code) + LEN(line) > 0, SUM(temp, weight), 0)"})j";
    cols += "]";
    api::Response t = w.call("POST", "/admin/record-tables", {},
                             R"({"name":")" + name + R"(","columns":)" + cols + "}",
                             &api::Records::saveRecordTable);
    if (t.Status() != 200) return state.SkipWithError(("table: " + t.Body()).c_str());
    int64_t id = 0;
    if (w.st->Pool()
            .QueryRow(w.ctx, "SELECT id FROM record_tables WHERE name = $1", {name})
            .Scan(id))
      return state.SkipWithError("table id");
    // Timing resumes only now, so that the import request alone is measured, including the
    // building of that request.
    state.ResumeTiming();
    api::Response r = w.call("POST", "/app/record-tables/" + std::to_string(id) + "/import",
                             std::to_string(id), body, &api::Records::importRecords);
    if (r.Status() != 200) return state.SkipWithError(("import: " + r.Body()).c_str());
  }
  state.SetItemsProcessed(state.iterations() * kImportLines);
}

// Comparable: the same 10,000 lines into the same columns, only without the formula column.
void BM_ImportPlain(benchmark::State& state) { importInto(state, false); }
// The number of passes is fixed and the same for both variants, since each pass leaves another
// table of 10,000 rows in the database.
BENCHMARK(BM_ImportPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ImportWithRowFormula(benchmark::State& state) { importInto(state, true); }
BENCHMARK(BM_ImportWithRowFormula)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  // Without a server nothing runs and the reporter stays empty, so the goals below print as
  // unmeasured and miss, while the program still returns 0. Only arguments that the library does
  // not recognise return 1.
  if (kel::bench::HavePG("bench_records") && !kel::bench::RunAll(argc, argv, rep)) return 1;
  // Both rates count the same 50,000 rows, so dividing the load's rate by the query's gives the
  // query's time relative to the load: 100,000 rows/s against 80,000 gives 1.25, within the goal.
  kel::bench::Goal("query time to the rows' load",
                   kel::bench::Ratio(rep.Rate("BM_RowsAlone"), rep.Rate("BM_Query")), "<=", 1.5);
  kel::bench::Goal("import dry run time to reading the grid",
                   kel::bench::Ratio(rep.Rate("BM_ReadGridAlone"), rep.Rate("BM_ImportDryRun")),
                   "<=", 5);
  // Both rates count imported lines, so the ratio is the time with the formula column over the
  // time without it; at 1.2 the formula adds a fifth to the import.
  kel::bench::Goal(
      "import with a formula over the row's filled cells to the import without it",
      kel::bench::Ratio(rep.Rate("BM_ImportPlain"), rep.Rate("BM_ImportWithRowFormula")),
      "<=", 1.2);
  return 0;
}
