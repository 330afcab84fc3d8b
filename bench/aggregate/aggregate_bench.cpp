// Compute over 2,000,000 raw points (one every 3.6 s, so 2000 hours of them) into hour
// buckets in Europe/Berlin, once per aggregate function, reported as points per second
// beside a bare loop that sums the same points in the same run. Goal: each function
// within 3x of the bare loop.
#include <benchmark/benchmark.h>
#include <date/tz.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench/rates.hpp"
#include "internal/aggregate/aggregate.hpp"

namespace {

using namespace kel;
using namespace std::chrono_literals;

constexpr int64_t kPoints = 2000000;
constexpr auto kStep = std::chrono::milliseconds(3600);

struct World {
  std::vector<aggregate::Point> points;
  aggregate::WallTime from, to;
  const date::time_zone* loc = date::locate_zone("Europe/Berlin");

  World() {
    from = aggregate::WallTime(std::chrono::seconds(1767225600));  // 2026-01-01 UTC
    points.reserve(kPoints);
    for (int64_t i = 0; i < kPoints; ++i) {
      aggregate::Point p;
      p.T = from + i * kStep;
      // A slow wave with a counter-like climb, and a few on/off runs for runtime.
      p.V = (i % 997 < 500 ? 1.0 : 0.0) + std::sin(static_cast<double>(i) / 1000.0) + i * 1e-4;
      points.push_back(p);
    }
    to = points.back().T + 1s;
  }
};

World& world() {
  static World w;
  return w;
}

// Comparable: the same 2,000,000 points and range check in one pass, only without buckets.
void BM_BareSum(benchmark::State& state) {
  const World& w = world();
  for (auto _ : state) {
    double sum = 0;
    int64_t n = 0;
    for (const aggregate::Point& p : w.points) {
      if (p.T < w.from || p.T >= w.to || !p.V) continue;
      sum += *p.V;
      ++n;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_BareSum)->Unit(benchmark::kMillisecond);

void BM_Compute(benchmark::State& state, const char* fn) {
  const World& w = world();
  const aggregate::Bucketer hours = aggregate::NewBucketer("hour", w.loc, {});
  for (auto _ : state) {
    std::vector<aggregate::Result> out = aggregate::Compute(w.points, hours, fn, 30s, w.from, w.to);
    benchmark::DoNotOptimize(out.data());
    if (out.size() < 2000) state.SkipWithError("unexpected bucket count");
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK_CAPTURE(BM_Compute, avg, "avg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compute, sum, "sum")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compute, min, "min")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compute, max, "max")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compute, last, "last")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compute, count, "count")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compute, delta, "delta")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compute, integral, "integral")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compute, runtime, "runtime")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  const double bare = rep.Rate("BM_BareSum");
  for (const char* fn :
       {"avg", "sum", "min", "max", "last", "count", "delta", "integral", "runtime"}) {
    const double r = rep.Rate(std::string("BM_Compute/") + fn);
    kel::bench::Goal(std::string(fn) + " time to the bare loop's", kel::bench::Ratio(bare, r),
                     "<=", 3);
  }
  return 0;
}
