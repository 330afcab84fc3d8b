// A report dashboard holding one static table of 1000 rows x 100 columns whose last column
// has 400 cells =SUM(A1:CU1000), drawn whole as the PDF route draws it: once over a grid
// that holds only those formulas, once over a grid whose other 99,000 cells hold numbers.
// Goal: each document is made in under 1 s (optimised build). The full grid without the
// formulas is printed beside them: what reading and painting 100,000 cells cost alone.
#include <benchmark/benchmark.h>
#include <date/tz.h>

#include <cstdio>
#include <string>

#include "bench/rates.hpp"
#include "internal/reports/dashpdf.hpp"
#include "internal/reports/statictable.hpp"

namespace {

using namespace kel;

std::string tableProps(bool full, bool formulas = true) {
  std::string cells;
  auto add = [&](const std::string& key, const std::string& text) {
    if (!cells.empty()) cells += ",";
    cells += "\"" + key + "\":{\"text\":\"" + text + "\"}";
  };
  for (int r = 0; r < 400 && formulas; ++r) add(reports::cellKey(r, 99), "=SUM(A1:CU1000)");
  if (full)
    for (int r = 0; r < 1000; ++r)
      for (int c = 0; c < 99; ++c) add(reports::cellKey(r, c), std::to_string((r * 7 + c) % 100));
  return "{\"hideTitle\":true,\"staticRows\":1000,\"staticCols\":100,\"cells\":{" + cells + "}}";
}

void render(benchmark::State& state, bool full, bool formulas = true) {
  reports::DashboardOptions o;
  o.Name = "Formulas";
  o.Loc = date::locate_zone("UTC");
  o.Definition.Tabs = {dashboards::Tab{
      "t", "T", {dashboards::Widget{"s", "static", 0, 0, 12, 40, "", tableProps(full, formulas)}}}};
  if (auto w = reports::staticWork(o.Definition.Tabs[0].Widgets[0].Props); !w.over.empty())
    return state.SkipWithError("the table passes the save cap");
  for (auto _ : state) {
    core::Context ctx;
    auto pdf = reports::DashboardPDF(ctx, o);
    if (!pdf) return state.SkipWithError(pdf.err().Text().c_str());
    benchmark::DoNotOptimize(pdf->data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FormulasOnEmptyGrid(benchmark::State& state) { render(state, false); }
BENCHMARK(BM_FormulasOnEmptyGrid)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FormulasOnFullGrid(benchmark::State& state) { render(state, true); }
BENCHMARK(BM_FormulasOnFullGrid)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same full grid without the formulas: what reading and painting the cells cost.
void BM_NoFormulasOnFullGrid(benchmark::State& state) { render(state, true, false); }
BENCHMARK(BM_NoFormulasOnFullGrid)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rates;
  if (!kel::bench::RunAll(argc, argv, rates)) return 1;
  // The rate is documents per second: its inverse is the seconds one document takes.
  for (const auto& [name, what] :
       {std::pair{"BM_FormulasOnEmptyGrid", "seconds per PDF, 400 formulas on an empty grid"},
        std::pair{"BM_FormulasOnFullGrid", "seconds per PDF, 400 formulas on a full grid"}})
    kel::bench::Goal(what, kel::bench::Ratio(1, rates.Rate(name)), "<", 1.0);
  return 0;
}
