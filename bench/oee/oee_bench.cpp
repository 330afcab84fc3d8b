// The OEE overview of 20 configured machines over one shift (8 h) logged every second:
// cold (a new result cache each time) and warm (the same cache), against
// history::Load plus Compute of the same 60 tags (running: runtime; count and
// rejects: delta; hour buckets), in the same run. Goals: the cold overview takes at most
// 1.3 times the baseline; the warm one is at least 20 times faster than the cold one.
#include <benchmark/benchmark.h>
#include <date/tz.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/rates.hpp"
#include "internal/aggregate/aggregate.hpp"
#include "internal/api/api.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/oee/oee.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/history/series.hpp"
#include "internal/oee/config.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"

namespace {

using namespace kel;
// The overview check looks for "press_19", the name of machine kMachines - 1, so changing this
// count means changing that string too.
constexpr int kMachines = 20;
// The morning shift of the default shifts, 06:00 to 14:00 UTC, just before its end.
const core::WallTime kStart = *core::ParseTime("2026-03-05T06:00:00Z");
// The last logged second: the shift is 8 * 3600 = 28800 s long and the rows run from g = 0 to
// 28799, so 06:00:00 plus 28799 s gives 13:59:59.
const core::WallTime kNow = *core::ParseTime("2026-03-05T13:59:59Z");

// The database, server and clock that the benchmarks share. Member order matters: the clock comes
// before the tokens and sessions built from it, the server is destroyed before the objects its
// deps point to, and the store goes before the database it is connected to.
struct World {
  std::unique_ptr<pgtest::Database> db;
  std::unique_ptr<store::Store> st;
  core::Context ctx;
  const date::time_zone* loc = date::locate_zone("UTC");
  core::ManualClock clock{kNow};
  auth::Tokens tokens{"bench-secret", clock};
  api::testing::MemorySessions sessions{clock};
  std::unique_ptr<api::Server> server;
  std::vector<int64_t> running, counts;
  bool ok = false;

  World() { ok = init(); }
  // Drops the result and keeps only the error; an empty Err tests false, which is what the
  // callers' if statements rely on.
  kel::Err exec(const std::string& sql, const store::Args& args = {}) {
    auto r = st->Pool().Exec(ctx, sql, args);
    return r ? kel::Err() : r.err();
  }
  // Fills the configuration tables and the log table, then builds the server. The first failing
  // step prints its error and leaves ok false, and each benchmark checks that before using any
  // other member.
  bool init() {
    auto d = pgtest::FreshDatabase();
    if (!d) return fail(d.err());
    db = std::move(*d);
    auto s = store::Store::Open(ctx, db->URL());
    if (!s) return fail(s.err());
    st = std::move(*s);
    store::Q& q = st->Pool();
    int64_t table = 0;
    if (kel::Err e = q.QueryRow(ctx,
                                "INSERT INTO data_tables (name, interval_ms) VALUES ('bench_oee', "
                                "1000) RETURNING id")
                         .Scan(table))
      return fail(e);
    // The column list and the SELECT list grow together, one entry per tag. The later INSERT names
    // no columns and matches by position, so both must be appended in the same order.
    std::string create = "CREATE TABLE data.bench_oee (ts timestamptz NOT NULL";
    std::string values;
    int col = 0;
    for (int m = 0; m < kMachines; ++m) {
      int64_t machine = 0, group = 0;
      if (kel::Err e = q.QueryRow(ctx,
                                  "INSERT INTO machines (name, protocol, ip) VALUES ($1, "
                                  "'modbus_tcp', '127.0.0.1') RETURNING id",
                                  {"press_" + std::to_string(m)})
                           .Scan(machine))
        return fail(e);
      if (kel::Err e = q.QueryRow(ctx,
                                  "INSERT INTO register_groups (machine_id, register_type, "
                                  "start_address, end_address) VALUES ($1, 'holding_register', 0, "
                                  "99) RETURNING id",
                                  {machine})
                           .Scan(group))
        return fail(e);
      oee::Config c;
      c.MachineID = machine;
      // One part every 5 s is 3600 / 5 = 720 an hour, so the ideal rate equals the logged one. The
      // 10-minute stop in each hour is well over the 1-minute minimum below.
      c.IdealPerHour = 720;
      c.MinStopMinutes = 1;
      // Running 50 of every 60 minutes, a part every 5 s, a reject every 100 s.
      const char* kinds[3][3] = {
          {"running", "INT16", "CASE WHEN g % 3600 < 3000 THEN 1 ELSE 0 END"},
          {"parts", "INT32", "g / 5"},
          {"rejects", "INT32", "g / 100"}};
      // Addresses are k * 2 = 0, 2 and 4, which leaves two 16-bit registers for each INT32 tag and
      // stays inside the group's 0 to 99.
      for (int k = 0; k < 3; ++k) {
        int64_t tag = 0;
        if (kel::Err e = q.QueryRow(ctx,
                                    "INSERT INTO tags (group_id, machine_id, name, address, "
                                    "data_type) VALUES ($1, $2, $3, $4, $5) RETURNING id",
                                    {group, machine, kinds[k][0], k * 2, kinds[k][1]})
                             .Scan(tag))
          return fail(e);
        // col runs on across machines, so names are unique in the one wide table: machine 2's
        // rejects tag gets col 2 * 3 + 2 = 8, hence c8, and the last column is c59.
        const std::string name = "c" + std::to_string(col);
        if (kel::Err e =
                exec("INSERT INTO data_table_columns (data_table_id, tag_id, column_name, "
                     "column_type, sort_order) VALUES ($1, $2, $3, 'double precision', $4)",
                     {table, tag, name, col}))
          return fail(e);
        ++col;
        create += ", " + name + " double precision";
        values += std::string(", ") + kinds[k][2];
        (k == 0 ? c.RunningTagID : k == 1 ? c.CountTagID : c.RejectTagID) = tag;
        (k == 0 ? running : counts).push_back(tag);
      }
      // Has to follow the tag loop, which fills in the three tag ids of the configuration.
      if (kel::Err e = oee::Put(ctx, q, c)) return fail(e);
    }
    // The table can be created only now, once the loop has named all 60 columns.
    if (kel::Err e = exec(create + ")")) return fail(e);
    if (kel::Err e = exec("INSERT INTO data.bench_oee SELECT $1::timestamptz + g * interval "
                          "'1 second'" +
                              values + " FROM generate_series(0, 28799) g",
                          {kStart}))
      return fail(e);
    // Indexing after the bulk insert builds the index once instead of updating it for 28800 rows;
    // ANALYZE then gives the planner statistics before anything is timed.
    if (kel::Err e = exec("CREATE INDEX ON data.bench_oee (ts)")) return fail(e);
    if (kel::Err e = exec("ANALYZE data.bench_oee")) return fail(e);

    api::ServerDeps sd;
    sd.tokens = &tokens;
    sd.sessions = &sessions;
    sd.clock = &clock;
    // The log sink discards its input, so log output adds no I/O to the timings.
    sd.log = core::Logger(
        core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
    server = api::NewServer(std::move(sd));
    return true;
  }
  bool fail(const kel::Err& e) {
    std::fprintf(stderr, "bench_oee: %s\n", e.Text().c_str());
    return false;
  }
  // Each call makes a separate routes object over the same server and pool, so the caller chooses
  // between cold and warm by making a new one or keeping it.
  std::unique_ptr<api::OEERoutes> routes() {
    return std::make_unique<api::OEERoutes>(*server, api::OEEDeps{&st->Pool(), loc, {}});
  }
  // One overview; false when it did not answer 200.
  bool overview(api::OEERoutes& r) {
    // Calls the handler directly with an identity already in the context, so neither network
    // transfer nor login is part of the time.
    api::Request req =
        api::testing::MakeRequest(api::testing::RequestSpec("GET", "/api/v1/app/oee"));
    api::User u;
    u.ID = 1;
    u.Username = "sue";
    u.Role = "supervisor";
    req.ctx = api::WithIdentity(req.ctx, u, {});
    api::Response w;
    r.oeeOverview(w, req);
    benchmark::DoNotOptimize(w.Body().data());
    // The status alone would accept an overview without machines; finding the last machine's name
    // as well guards against timing an empty answer.
    return w.Status() == 200 && w.Body().find("\"press_19\"") != std::string::npos;
  }
};

World& world() {
  // Built on first use, so the setup runs once, before the first timed loop, and later benchmarks
  // reuse the same data.
  static World w;
  return w;
}

void BM_OverviewCold(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  for (auto _ : state) {
    // Made inside the loop on purpose: moved out, every iteration after the first could be
    // answered from the cache.
    auto r = w.routes();
    if (!w.overview(*r)) return state.SkipWithError("overview failed");
  }
  state.SetItemsProcessed(state.iterations() * kMachines);
}
BENCHMARK(BM_OverviewCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OverviewWarm(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  auto r = w.routes();
  // Fills the cache before timing starts. The manual clock is not advanced here, so later requests
  // ask for the same moment.
  if (!w.overview(*r)) return state.SkipWithError("overview failed");
  for (auto _ : state)
    if (!w.overview(*r)) return state.SkipWithError("overview failed");
  state.SetItemsProcessed(state.iterations() * kMachines);
}
BENCHMARK(BM_OverviewWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Comparable: the same 60 tags and shift, loaded and bucketed with the functions OEE uses.
void BM_LoadAndCompute(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no database");
  const aggregate::Bucketer hours = aggregate::NewBucketer("hour", w.loc, {});
  // Loads one tag's points for the shift and reduces them to hour buckets with fn; false when the
  // load fails.
  auto one = [&](int64_t tag, const char* fn) {
    auto s = history::Load(w.ctx, w.st->Pool(), tag, kStart, kNow);
    if (!s) return false;
    auto out = aggregate::Compute(s->Points, hours, fn, s->MaxGap, kStart, kNow);
    benchmark::DoNotOptimize(out.data());
    return true;
  };
  for (auto _ : state) {
    for (int64_t tag : w.running)
      if (!one(tag, "runtime")) return state.SkipWithError("load failed");
    for (int64_t tag : w.counts)
      if (!one(tag, "delta")) return state.SkipWithError("load failed");
  }
  // Counts machines, not tags, so that this rate has the same unit as the overviews' and can be
  // divided by theirs.
  state.SetItemsProcessed(state.iterations() * kMachines);
}
BENCHMARK(BM_LoadAndCompute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  // Without PostgreSQL the run is skipped and main still reaches the goals and returns 0; only a
  // failed run returns 1.
  if (kel::bench::HavePG("bench_oee") && !kel::bench::RunAll(argc, argv, rep)) return 1;
  const double cold = rep.Rate("BM_OverviewCold");
  // Time is the inverse of rate, so the baseline's rate goes on top: 1000 machines/s against a
  // cold 800 gives 1.25, meaning the cold overview takes 1.25 times as long.
  kel::bench::Goal("cold overview time to the baseline's",
                   kel::bench::Ratio(rep.Rate("BM_LoadAndCompute"), cold), "<=", 1.3);
  kel::bench::Goal("warm overview rate to the cold one's",
                   kel::bench::Ratio(rep.Rate("BM_OverviewWarm"), cold), ">=", 20);
  return 0;
}
