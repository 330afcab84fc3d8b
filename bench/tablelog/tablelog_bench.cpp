// The row sink's insert path: the same 1,000,000 rows (two tables, ten columns of mixed
// storage types, one row in 20 with a bad column) once through add and flush, once as a
// plain CopyFrom of the values already converted. Goal: the sink reaches at least 0.8
// of the plain COPY's rows per second, and at least 100,000 rows a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"
#include "internal/tablelog/convert.hpp"
#include "internal/tablelog/sink.hpp"

namespace {

using namespace kel;
using namespace kel::tablelog;

constexpr int64_t kRows = 1000000;
constexpr int64_t kChunk = 20000;  // rows per flush, both tables together
const char* kTypes[10] = {"smallint", "integer",          "bigint",  "numeric(20,0)",
                          "real",     "double precision", "boolean", "text",
                          "integer",  "double precision"};

struct World {
  std::unique_ptr<pgtest::Database> db;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Pool> pool;
  std::unique_ptr<Buffer> buf;
  std::string dir;
  std::vector<std::pair<int64_t, std::vector<int64_t>>> tables;
  std::vector<row> rows;  // the same rows for both tables, alternating

  bool init() {
    auto d = pgtest::FreshDatabase();
    if (!d) return fail(d.err());
    db = std::move(*d);
    auto s = store::Store::Open(core::Context(), db->URL());
    if (!s) return fail(s.err());
    st = std::move(*s);
    pool = PoolOf(st->Pool());
    char tmpl[] = "/tmp/kel-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto b = OpenBuffer(dir + "/buffer.db", 0);
    if (!b) return fail(b.err());
    buf = std::move(*b);
    core::Context ctx;
    for (std::string name : {"bench_a", "bench_b"}) {
      int64_t id = 0;
      if (auto e =
              st->Pool()
                  .QueryRow(ctx, "INSERT INTO data_tables (name) VALUES ($1) RETURNING id", {name})
                  .Scan(id))
        return fail(e);
      std::vector<int64_t> cols;
      std::string ddl = "CREATE TABLE data." + name + " (ts timestamptz NOT NULL";
      for (int i = 0; i < 10; ++i) {
        int64_t cid = 0;
        const std::string cname = "c" + std::to_string(i);
        if (auto e = st->Pool()
                         .QueryRow(ctx,
                                   "INSERT INTO data_table_columns (data_table_id, column_name, "
                                   "column_type) VALUES ($1, $2, $3) RETURNING id",
                                   {id, cname, kTypes[i]})
                         .Scan(cid))
          return fail(e);
        cols.push_back(cid);
        ddl += ", " + cname + " " + kTypes[i];
      }
      ddl += ", _quality jsonb)";
      if (auto r = st->Pool().Exec(ctx, ddl); !r) return fail(r.err());
      tables.push_back({id, cols});
    }
    const int64_t t0 = 1767225600000000;
    rows.reserve(kRows);
    for (int64_t i = 0; i < kRows; ++i) {
      row r;
      r.TS = t0 + i * 1000;
      r.Values = {Value(decode::Value(i % 30000)),
                  Value(decode::Value(i)),
                  Value(decode::Value(i * 1000)),
                  Value(decode::Value(uint64_t(i) * 7919)),
                  Value(decode::Value(i * 0.25)),
                  Value(decode::Value(i / 3.0)),
                  Value(decode::Value(i % 2 == 0)),
                  Value(decode::Value("state " + std::to_string(i % 10))),
                  Value(decode::Value(int64_t{-5})),
                  Value(decode::Value(1e6 + i))};
      if (i % 20 == 0) {
        r.Q.assign(10, "");
        r.Q[3] = "bad";
        r.Values[3] = Value();
      }
      rows.push_back(std::move(r));
    }
    return true;
  }
  bool fail(const kel::Err& e) {
    std::fprintf(stderr, "bench_tablelog: %s\n", e.Text().c_str());
    return false;
  }
  void truncate() {
    core::Context ctx;
    (void)st->Pool().Exec(ctx, "TRUNCATE data.bench_a, data.bench_b");
  }
  ~World() {
    buf.reset();
    pool.reset();
    st.reset();
    db.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

World* world() {
  static World* w = [] {
    auto* w = new World;
    if (!w->init()) std::exit(1);
    return w;
  }();
  return w;
}

void BM_Sink(benchmark::State& state) {
  World& w = *world();
  core::Logger quiet(
      core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
  core::Context ctx;
  for (auto _ : state) {
    w.truncate();
    sink s(*w.pool, *w.buf, quiet, false);
    for (int64_t i = 0; i < kRows; ++i) {
      const auto& t = w.tables[i % 2];
      s.add(t.first, t.second, w.rows[i]);
      if ((i + 1) % kChunk == 0) s.flush(ctx);
    }
    s.flush(ctx);
    if (s.droppedRows() != 0 || !w.buf->Empty()) state.SkipWithError("rows were lost");
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

void BM_PlainCopy(benchmark::State& state) {
  World& w = *world();
  // The converted values as COPY arguments, made before the clock runs.
  std::vector<store::Args> args;
  args.reserve(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    store::Args a;
    a.emplace_back(std::chrono::system_clock::time_point(std::chrono::microseconds(w.rows[i].TS)));
    for (int c = 0; c < 10; ++c) {
      Cell cell = convert(w.rows[i].Values[c], kTypes[c]);
      if (std::holds_alternative<std::monostate>(cell))
        a.emplace_back(nullptr);
      else if (auto* s = std::get_if<std::string>(&cell))
        a.emplace_back(*s);
      else if (auto* b = std::get_if<bool>(&cell))
        a.emplace_back(*b);
      else if (auto* f = std::get_if<float>(&cell))
        a.emplace_back(static_cast<double>(*f));
      else if (auto* d = std::get_if<double>(&cell))
        a.emplace_back(*d);
      else if (auto* g = std::get_if<Big>(&cell))
        a.emplace_back(BigText(*g));
      else
        a.emplace_back(std::visit(
            [](auto v) -> int64_t {
              if constexpr (std::is_integral_v<decltype(v)>) return static_cast<int64_t>(v);
              return 0;
            },
            cell));
    }
    a.emplace_back(w.rows[i].Q.empty() ? store::Arg(nullptr) : store::Arg("{\"c3\":\"bad\"}"));
    args.push_back(std::move(a));
  }
  core::Context ctx;
  std::vector<std::string> cols = {"ts"};
  for (int c = 0; c < 10; ++c) cols.push_back("c" + std::to_string(c));
  cols.push_back("_quality");
  for (auto _ : state) {
    w.truncate();
    for (int64_t start = 0; start < kRows; start += kChunk) {
      for (int t = 0; t < 2; ++t) {
        auto tx = w.st->Pool().Begin(ctx);
        if (!tx) {
          state.SkipWithError(tx.err().Text().c_str());
          return;
        }
        int64_t i = start + t;
        auto n = (*tx)->CopyFrom(ctx, {"data", t == 0 ? "bench_a" : "bench_b", cols},
                                 [&](store::Args& out) {
                                   if (i >= start + kChunk) return false;
                                   out = args[i];
                                   i += 2;
                                   return true;
                                 });
        if (!n || (*tx)->Commit(ctx)) {
          state.SkipWithError("copy failed");
          return;
        }
      }
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PlainCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sink)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
