// XLSX of a result of 10,000 rows x 20 columns against a plain zlib deflate of the same
// part texts built beforehand (goal: the writer reaches at least 0.5 of the deflate's
// throughput), and computeStatic of a 1,000 x 10 grid whose every cell is a formula
// reading its left neighbour against the same grid of number labels (goal: at most 10
// times the labels' time), in the same run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench/rates.hpp"
#include "internal/reports/statictable.hpp"
#include "internal/reports/xlsx.hpp"

namespace {

using namespace kel::reports;

kel::reports::Result& bigResult() {
  static kel::reports::Result r = [] {
    kel::reports::Result r;
    r.Title = "Bench";
    r.Header.push_back("Period");
    for (int c = 0; c < 20; ++c) r.Header.push_back("Column " + std::to_string(c));
    for (int i = 0; i < 10000; ++i) {
      r.Labels.push_back("2026-01-01 " + std::to_string(i));
      std::vector<std::optional<double>> row;
      for (int c = 0; c < 20; ++c) row.push_back(i * 0.37 + c * 1.25);
      r.Rows.push_back(std::move(row));
    }
    r.Total.assign(20, 1234.5);
    r.Decimals.assign(20, 2);
    return r;
  }();
  return r;
}

size_t partBytes() {
  const kel::reports::Result& r = bigResult();
  return summarySheet(r).size() + dataSheet(r).size() + xlsxChart(r).size() +
         xlsxStyles("2B2A27").size();
}

void BM_XLSX(benchmark::State& state) {
  const kel::reports::Result& r = bigResult();
  for (auto _ : state) {
    auto b = XLSX(r, {});
    if (!b) return state.SkipWithError(b.err().Text().c_str());
    benchmark::DoNotOptimize(b->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * partBytes()));
}
BENCHMARK(BM_XLSX)->Unit(benchmark::kMillisecond);

// The part texts alone, to tell their cost from the archive's.
void BM_PartTexts(benchmark::State& state) {
  const kel::reports::Result& r = bigResult();
  for (auto _ : state) {
    benchmark::DoNotOptimize(summarySheet(r).data());
    benchmark::DoNotOptimize(dataSheet(r).data());
    benchmark::DoNotOptimize(xlsxChart(r).data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * partBytes()));
}
BENCHMARK(BM_PartTexts)->Unit(benchmark::kMillisecond);

// Comparable: the same part bytes deflated once each at the archive's level (6).
void BM_DeflateParts(benchmark::State& state) {
  const kel::reports::Result& r = bigResult();
  const std::vector<std::string> parts{summarySheet(r), dataSheet(r), xlsxChart(r),
                                       xlsxStyles("2B2A27")};
  std::string out;
  for (auto _ : state) {
    for (const auto& p : parts) {
      z_stream z{};
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      out.resize(deflateBound(&z, p.size()));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
      z.avail_in = static_cast<uInt>(p.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      deflateEnd(&z);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * partBytes()));
}
BENCHMARK(BM_DeflateParts)->Unit(benchmark::kMillisecond);

staticProps grid(bool formulas) {
  staticProps p;
  p.staticRows = 1000;
  p.staticCols = 10;
  for (int64_t r = 0; r < 1000; ++r)
    for (int64_t c = 0; c < 10; ++c) {
      staticCell cell;
      cell.text = formulas && c > 0 ? "=" + cellKey(r, c - 1) + "+1" : std::to_string(r + c);
      p.cells[cellKey(r, c)] = cell;
    }
  return p;
}

void BM_StaticFormulas(benchmark::State& state) {
  const staticProps p = grid(true);
  for (auto _ : state) benchmark::DoNotOptimize(computeStatic(p, nullptr, nullptr));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_StaticFormulas)->Unit(benchmark::kMillisecond);

// Comparable: the same 10,000 cells through the same computeStatic, holding numbers, not formulas.
void BM_StaticLabels(benchmark::State& state) {
  const staticProps p = grid(false);
  for (auto _ : state) benchmark::DoNotOptimize(computeStatic(p, nullptr, nullptr));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_StaticLabels)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep{"bytes_per_second"};
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  kel::bench::Goal("XLSX rate to the deflate's",
                   kel::bench::Ratio(rep.Rate("BM_XLSX"), rep.Rate("BM_DeflateParts")), ">=", 0.5);
  kel::bench::Goal(
      "formula grid time to the labels'",
      kel::bench::Ratio(rep.Seconds("BM_StaticFormulas"), rep.Seconds("BM_StaticLabels")),
      "<=", 10);
  return 0;
}
