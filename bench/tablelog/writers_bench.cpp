// The table writers' sampling cost: 500 interval tables of 20 columns every 100 ms
// (100,000 sampled values a second) through the writers and the row sink's add, the
// sink's inserts replaced by a discard, beside a bare loop that reads Latest for the
// same 10,000 tags at the same rate, in the same run. Both report the process's CPU
// seconds per wall second. Goal: the writers at most 3x the bare loop.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "internal/live/live.hpp"
#include "internal/tablelog/buffer.hpp"
#include "internal/tablelog/historian.hpp"
#include "internal/tablelog/scheduler.hpp"
#include "internal/tablelog/sink.hpp"

namespace {

using namespace kel;
using namespace kel::tablelog;
using namespace std::chrono_literals;

constexpr int kTables = 500;
constexpr int kColumns = 20;
constexpr int64_t kIntervalMs = 100;
constexpr auto kWarmUp = 500ms;
constexpr auto kMeasure = 3s;

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Page faults of the process so far: on a virtual machine each costs far more than the
// work around it, so they are shown beside the CPU time.
int64_t faults() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt + ru.ru_majflt;
}

int64_t tagOf(int table, int column) { return int64_t{table} * kColumns + column + 1; }

// Every batch the sink flushes is refused as for a deleted table: the rows are counted
// as dropped and go nowhere, and the database is never asked for anything else.
class DiscardDB final : public DB {
 public:
  Result<std::unique_ptr<store::Tx>> Begin(const core::Context&) override {
    return DataTableDeleted();
  }
  kel::Err Ping(const core::Context&) override { return {}; }
};

// The real sink's add, counted on the way in (discarded rows are counted nowhere else).
class Counted final : public rowSink {
 public:
  explicit Counted(sink& s) : s_(s) {}
  void add(int64_t tableID, const std::vector<int64_t>& columnIDs, row r) override {
    rows.fetch_add(1, std::memory_order_relaxed);
    s_.add(tableID, columnIDs, std::move(r));
  }
  std::vector<Value> values(size_t n) override { return s_.values(n); }
  std::atomic<int64_t> rows{0};

 private:
  sink& s_;
};

// One machine per table, its 20 tags holding values that never age during the run.
struct Plant {
  live::Cache cache;
  Plant() {
    live::Status st;
    st.Status = "online";
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (int t = 0; t < kTables; ++t) {
      live::Machine m;
      m.ID = t + 1;
      m.Name = "m" + std::to_string(t);
      m.ScanMs = 3600 * 1000;
      std::vector<live::Value> vals;
      for (int c = 0; c < kColumns; ++c) {
        m.Tags.push_back({tagOf(t, c), "t" + std::to_string(c), ""});
        live::Value v;
        v.TagID = tagOf(t, c);
        v.TS = now;
        v.V = decode::Value(c % 2 ? decode::Value(t * 0.5 + c) : decode::Value(int64_t{t + c}));
        v.Q = "good";
        vals.push_back(std::move(v));
      }
      cache.SetMachine(m);
      cache.Update(m.ID, vals, st);
    }
  }
};

Plant& plant() {
  static Plant* p = new Plant;
  return *p;
}

model::DataTable tableDef(int t) {
  model::DataTable d;
  d.ID = t + 1;
  d.Name = "bench_" + std::to_string(t);
  d.LogMode = "interval";
  d.IntervalMs = kIntervalMs;
  d.Enabled = true;
  for (int c = 0; c < kColumns; ++c) {
    model::Column col;
    col.ID = int64_t{t} * 100 + c + 1;
    col.TagID = tagOf(t, c);
    col.ColumnName = "c" + std::to_string(c);
    col.ColumnType = c % 2 ? "double precision" : "bigint";
    col.Active = true;
    d.Columns.push_back(col);
  }
  return d;
}

void BM_Writers(benchmark::State& state) {
  Plant& p = plant();
  char tmpl[] = "/tmp/kel-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  {
    auto buf = OpenBuffer(dir + "/buffer.db", 0);
    if (!buf) {
      state.SkipWithError(buf.err().Text().c_str());
      return;
    }
    DiscardDB db;
    core::Logger quiet(
        core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
    sink s(db, **buf, quiet, false);
    Counted counted(s);
    for (auto _ : state) {
      auto [ctx, cancel] = core::WithCancel(core::Context());
      std::thread sinkTask([&s, c = ctx] { s.run(c); });
      // As the manager runs them: the timer-only writers share one task.
      scheduler sched;
      std::thread schedTask([&sched, c = ctx] { sched.run(c); });
      std::vector<std::unique_ptr<writer>> writers;
      for (int t = 0; t < kTables; ++t) {
        writers.push_back(std::make_unique<writer>(p.cache, counted, tableDef(t)));
        writers.back()->log = quiet;
        writers.back()->sched = &sched;
        writers.back()->start(ctx);
      }
      std::this_thread::sleep_for(kWarmUp);
      const int64_t rows0 = counted.rows;
      const int64_t waits0 = sched.waits();
      const int64_t faults0 = faults();
      const double cpu0 = cpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(kMeasure);
      const double cpu = cpuSeconds() - cpu0;
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const int64_t rows = counted.rows - rows0;
      const int64_t waits = sched.waits() - waits0;
      const int64_t faulted = faults() - faults0;
      for (auto& w : writers) w->stop();
      cancel();
      schedTask.join();
      sinkTask.join();
      state.SetIterationTime(wall);
      state.counters["cpu_s/s"] = cpu / wall;
      state.counters["values/s"] = static_cast<double>(rows) * kColumns / wall;
      state.counters["wakes/s"] = static_cast<double>(waits) / wall;
      state.counters["faults/s"] = static_cast<double>(faulted) / wall;
      if (s.spilledRows() != 0) state.SkipWithError("rows went to the disk buffer");
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Writers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The bare loop: one task reads Latest for all 10,000 tags every 100 ms. Comparable: the
// same tags from the same cache at the same period, the reads every sample needs at least.
void BM_BareLatest(benchmark::State& state) {
  Plant& p = plant();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> read{0};
    std::thread loop([&] {
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        int64_t n = 0;
        for (int t = 0; t < kTables; ++t)
          for (int c = 0; c < kColumns; ++c) n += p.cache.Latest(tagOf(t, c)).has_value();
        read += n;
        next += std::chrono::milliseconds(kIntervalMs);
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(kWarmUp);
    const int64_t read0 = read;
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasure);
    const double cpu = cpuSeconds() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int64_t values = read - read0;
    stop = true;
    loop.join();
    state.SetIterationTime(wall);
    state.counters["cpu_s/s"] = cpu / wall;
    state.counters["values/s"] = static_cast<double>(values) / wall;
  }
}
BENCHMARK(BM_BareLatest)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
