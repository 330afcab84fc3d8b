// The row sink's insert path: the same 1,000,000 rows (two tables, ten columns of mixed
// storage types, one row in 20 with a bad column) once through add and flush (handed
// over as the writers hand theirs, copied off the clock, added while the sink's own
// thread flushes the rows before them, as in a running server), once as a plain COPY at full
// speed: the values converted and rendered as COPY text as they are sent, in 1 MiB pieces
// on bare libpq connections, one COPY per table, both tables at once on a connection each
// as the sink inserts them; the two in turns. Goal: the sink reaches at least 0.8 of the
// plain COPY's rows per second, and at least 100,000 rows a second. Beside them the same plain COPY
// cut into the sink's batches (one COPY and one transaction per table and flush, the two tables of
// a flush at once), which shows how much of the gap is the batching itself rather than
// the sink, and the plain COPY of one table after the other on one connection. Prints
// the ratios at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/rates.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/pgconn.hpp"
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

// One pass of the rows through the sink: its seconds, from the first add until the
// sink is gone, or a negative figure when rows were lost. The copy of the bench's rows
// is made before the clock. The writer (this thread) goes on adding while the flusher
// flushes what came before, one flush at a time after every kChunk rows, as the sink's
// task does once rows wait.
double sinkPass(World& w) {
  core::Logger quiet(
      core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
  core::Context ctx;
  w.truncate();
  std::vector<row> copy = w.rows;
  const auto t0 = std::chrono::steady_clock::now();
  bool kept;
  {
    sink s(*w.pool, *w.buf, quiet, false);
    std::mutex mu;
    std::condition_variable cv;
    int64_t asked = 0, done = 0;
    bool stop = false;
    std::thread flusher([&] {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return stop || asked > done; });
        if (asked == done) return;
        lk.unlock();
        s.flush(ctx);
        lk.lock();
        ++done;
        cv.notify_all();
      }
    });
    auto flushAfterThePrevious = [&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return done == asked; });
      ++asked;
      cv.notify_all();
    };
    for (int64_t i = 0; i < kRows; ++i) {
      const auto& t = w.tables[i % 2];
      s.add(t.first, t.second, std::move(copy[static_cast<size_t>(i)]));
      if ((i + 1) % kChunk == 0) flushAfterThePrevious();
    }
    flushAfterThePrevious();
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return done == asked; });
      stop = true;
      cv.notify_all();
    }
    flusher.join();
    kept = s.droppedRows() == 0 && w.buf->Empty();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return kept ? secs : -1;
}

// Appends row r's COPY text line: the time stamp, the ten values converted for their
// columns' storage types as the sink converts them, and the quality column.
void renderRow(std::string& buf, const row& r) {
  auto put = [&buf](const store::Arg& a) {
    if (a.IsNull()) {
      buf += "\\N";
      return;
    }
    for (char c : a.Text()) {
      switch (c) {
        case '\\':
          buf += "\\\\";
          break;
        case '\n':
          buf += "\\n";
          break;
        case '\r':
          buf += "\\r";
          break;
        case '\t':
          buf += "\\t";
          break;
        default:
          buf += c;
      }
    }
  };
  put(store::Arg(std::chrono::system_clock::time_point(std::chrono::microseconds(r.TS))));
  for (int c = 0; c < 10; ++c) {
    buf += '\t';
    Cell cell = convert(r.Values[c], kTypes[c]);
    if (std::holds_alternative<std::monostate>(cell))
      put(store::Arg(nullptr));
    else if (auto* s = std::get_if<std::string>(&cell))
      put(store::Arg(*s));
    else if (auto* b = std::get_if<bool>(&cell))
      put(store::Arg(*b));
    else if (auto* f = std::get_if<float>(&cell))
      put(store::Arg(static_cast<double>(*f)));
    else if (auto* d = std::get_if<double>(&cell))
      put(store::Arg(*d));
    else if (auto* g = std::get_if<Big>(&cell))
      put(store::Arg(BigText(*g)));
    else
      put(store::Arg(std::visit(
          [](auto v) -> int64_t {
            if constexpr (std::is_integral_v<decltype(v)>) return static_cast<int64_t>(v);
            return 0;
          },
          cell)));
  }
  buf += '\t';
  put(r.Q.empty() ? store::Arg(nullptr) : store::Arg("{\"c3\":\"bad\"}"));
  buf += '\n';
}

// One COPY ... FROM STDIN of text on a plain libpq connection: table t's rows of
// [from, to) (table 0 takes the even rows, as the sink gets them, table 1 the odd ones),
// rendered as it goes and sent each time a 1 MiB piece is full; empty when it went
// through.
std::string copyRows(PGconn* pg, const std::string& sql, const World& w, size_t t, int64_t from,
                     int64_t to) {
  PGresult* r = PQexec(pg, sql.c_str());
  const bool started = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  if (!started) return PQerrorMessage(pg);
  constexpr size_t kPiece = 1 << 20;
  std::string piece;
  piece.reserve(kPiece + 4096);
  auto send = [&] {
    const bool ok = PQputCopyData(pg, piece.data(), static_cast<int>(piece.size())) == 1;
    piece.clear();
    return ok;
  };
  for (int64_t i = from % 2 == static_cast<int64_t>(t) ? from : from + 1; i < to; i += 2) {
    renderRow(piece, w.rows[static_cast<size_t>(i)]);
    if (piece.size() >= kPiece && !send()) return PQerrorMessage(pg);
  }
  if (!piece.empty() && !send()) return PQerrorMessage(pg);
  if (PQputCopyEnd(pg, nullptr) != 1) return PQerrorMessage(pg);
  std::string err;
  while (PGresult* res = PQgetResult(pg)) {
    if (PQresultStatus(res) != PGRES_COMMAND_OK && err.empty()) err = PQresultErrorMessage(res);
    PQclear(res);
  }
  return err;
}

// How the plain COPYs go: the baseline, each table's COPY on a connection of its own, both
// at once, as the sink inserts up to kInsertConns tables at once; the same cut into the
// sink's batches; or one table after the other on one connection.
enum class Shape { TablesAtOnce, InBatches, OneConnection };

// A bare libpq connection with the parameters and session settings the store's own
// connections get from the same URL, so that the server parses the same text the same
// way for both. Null when the URL does not parse.
PGconn* connect(const std::string& url) {
  auto cfg = store::detail::ParseURL(url, nullptr);
  if (!cfg) return nullptr;
  std::vector<const char*> keys, vals;
  for (const auto& [k, v] : cfg->params) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  return PQconnectdbParams(keys.data(), vals.data(), 0);
}

// A plain COPY on bare libpq connections of the same rows' values, converted and
// rendered as COPY text on the clock as they are sent, as a program that reads values
// and copies them into a table must. InBatches is the sink's shape: per flush one COPY
// of each table's share, each in its own transaction, the two tables at once.
class PlainCopy {
 public:
  PlainCopy(World& w, Shape shape)
      : w_(w),
        shape_(shape),
        batch_(shape == Shape::InBatches ? kChunk : kRows),
        conns_(shape == Shape::OneConnection ? 1 : kInsertConns) {
    static_assert(kInsertConns == 2, "one connection per table: the bench has two tables");
    for (PGconn*& pg : conns_) {
      pg = connect(w.db->URL());
      if (PQstatus(pg) != CONNECTION_OK && err_.empty()) err_ = PQerrorMessage(pg);
    }
    cols_ = "ts";
    for (int c = 0; c < 10; ++c) cols_ += ", c" + std::to_string(c);
    cols_ += ", _quality";
  }
  ~PlainCopy() {
    for (PGconn* pg : conns_) PQfinish(pg);
  }

  // One pass, the tables emptied before the clock as for the sink: its seconds, or a
  // negative figure with Error() set.
  double Pass() {
    if (!err_.empty()) return -1;
    w_.truncate();
    const auto t0 = std::chrono::steady_clock::now();
    const size_t batches = static_cast<size_t>((kRows + batch_ - 1) / batch_);
    std::string err;
    for (size_t b = 0; b < batches && err.empty(); ++b) {
      if (shape_ == Shape::OneConnection) {
        for (size_t t = 0; t < 2 && err.empty(); ++t) err = copyBatch(conns_[0], t, b);
        continue;
      }
      // The second table's share on its own connection while the first's goes on conns[0].
      std::string other;
      std::thread second([&] { other = copyBatch(conns_[1], 1, b); });
      err = copyBatch(conns_[0], 0, b);
      second.join();
      if (err.empty()) err = other;
    }
    err_ = err;
    if (!err_.empty()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const std::string& Error() const { return err_; }

 private:
  std::string exec(PGconn* pg, const char* sql) {
    PGresult* r = PQexec(pg, sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok ? std::string() : std::string(PQerrorMessage(pg));
  }
  std::string copyBatch(PGconn* pg, size_t t, size_t b) {
    const std::string sql = std::string("COPY data.") + (t == 0 ? "bench_a" : "bench_b") + " (" +
                            cols_ + ") FROM STDIN";
    std::string err;
    if (shape_ == Shape::InBatches) err = exec(pg, "BEGIN");
    const int64_t from = static_cast<int64_t>(b) * batch_;
    if (err.empty()) err = copyRows(pg, sql, w_, t, from, std::min(kRows, from + batch_));
    if (err.empty() && shape_ == Shape::InBatches) err = exec(pg, "COMMIT");
    return err;
  }

  World& w_;
  Shape shape_;
  int64_t batch_;
  std::vector<PGconn*> conns_;
  std::string cols_;
  std::string err_;
};

// The plain COPY of a shape alone, five passes after an untimed one (the connection's
// server process warm), compared by the best.
void plainCopy(benchmark::State& state, Shape shape) {
  PlainCopy copy(*world(), shape);
  copy.Pass();
  for (auto _ : state) {
    const double secs = copy.Pass();
    if (secs < 0) return state.SkipWithError(copy.Error().c_str());
    state.SetIterationTime(secs);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

// The sink beside its baseline, a pass of each in turns with the order turned round every
// time, five of each after an untimed one, compared by their best (a busy machine only
// slows a pass down), so that the load of a shared machine falls on both alike: single
// passes of the same COPY took 1.6 s or 2.4 s there. The baseline: the same rows split
// between the tables as the sink gets them, over as many connections at once as the
// sink inserts on, so both may use the server alike, and the same values converted for
// their columns and rendered as COPY text on the clock, as the sink converts and renders
// them on its clock. It leaves out the sink's batches with their transactions and
// checks (PlainCopyInBatches has the batches). A running server's sink, pool
// connections and their server processes are warm; a first pass in a fresh process is
// not (here it took up to 1.7 times as long), hence the untimed passes.
void BM_SinkBesidePlainCopy(benchmark::State& state) {
  World& w = *world();
  PlainCopy plain(w, Shape::TablesAtOnce);
  if (plain.Pass() < 0) return state.SkipWithError(plain.Error().c_str());
  if (sinkPass(w) < 0) return state.SkipWithError("rows were lost");
  double bestSink = 0, bestPlain = 0;
  bool sinkFirst = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == sinkFirst) {
        const double secs = sinkPass(w);
        if (secs < 0) return state.SkipWithError("rows were lost");
        bestSink = std::max(bestSink, static_cast<double>(kRows) / secs);
      } else {
        const double secs = plain.Pass();
        if (secs < 0) return state.SkipWithError(plain.Error().c_str());
        bestPlain = std::max(bestPlain, static_cast<double>(kRows) / secs);
      }
    }
    sinkFirst = !sinkFirst;
  }
  state.counters["sink_rows_s"] = bestSink;
  state.counters["plain_rows_s"] = bestPlain;
}
BENCHMARK(BM_SinkBesidePlainCopy)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Beside them, for where the gap lies: the plain COPY in the sink's batches, and of one
// table after the other on one connection.
void BM_PlainCopyInBatches(benchmark::State& state) { plainCopy(state, Shape::InBatches); }
void BM_PlainCopyOneConnection(benchmark::State& state) { plainCopy(state, Shape::OneConnection); }
BENCHMARK(BM_PlainCopyInBatches)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_PlainCopyOneConnection)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep{"rows/s"};
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  const double plain = rep.Counter("BM_SinkBesidePlainCopy", "plain_rows_s");
  const double batched = rep.Rate("BM_PlainCopyInBatches/");
  const double sink = rep.Counter("BM_SinkBesidePlainCopy", "sink_rows_s");
  std::printf(
      "rows/s, best of five passes in turns: plain COPY (two connections) %.0f, sink %.0f\n", plain,
      sink);
  if (batched > 0 && sink > 0)
    std::printf("rows/s: plain COPY in the sink's batches %.0f; sink to it %.2f\n", batched,
                sink / batched);
  const double oneConn = rep.Rate("BM_PlainCopyOneConnection/");
  if (oneConn > 0 && sink > 0)
    std::printf(
        "rows/s: plain COPY of one table after the other on one connection %.0f; sink "
        "to it %.2f\n",
        oneConn, sink / oneConn);
  kel::bench::Goal("sink rows/s to the plain COPY's", kel::bench::Ratio(sink, plain), ">=", 0.8);
  kel::bench::Goal("sink rows/s", sink > 0 ? sink : kel::bench::kUnmeasured, ">=", 100000);
  kel::bench::Goal("writers' CPU to the bare loop's",
                   kel::bench::Ratio(rep.Counter("BM_Writers", "cpu_s/s"),
                                     rep.Counter("BM_BareLatest", "cpu_s/s")),
                   "<=", 3);
  return 0;
}
