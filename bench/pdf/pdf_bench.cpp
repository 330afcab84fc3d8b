// A 200-page table (40 rows of 6 cells a page) through the page-layout layer, clipped
// and translated as the report writers do, against the same strings placed with bare
// libharu calls. Goal: the layer at least half the bare rate.
#include <benchmark/benchmark.h>
#include <hpdf.h>

#include <string>
#include <vector>

#include "bench/rates.hpp"
#include "internal/platform/pdf/pdf.hpp"
#include "internal/reports/pdftext.hpp"

namespace {

constexpr int kPages = 200, kRows = 40, kCols = 6;

const std::vector<std::string>& cells() {
  static const std::vector<std::string> c = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kRows * kCols; ++i)
      v.push_back("Pressure ≥ " + std::to_string(i) + " bar → line " + std::to_string(i % 7));
    return v;
  }();
  return c;
}

void BM_Layer(benchmark::State& state) {
  const auto& c = cells();
  for (auto _ : state) {
    kel::platform::pdf::Writer w;
    w.SetAutoPageBreak(false, 0);
    w.SetMargins(10, 10, 10);
    for (int p = 0; p < kPages; ++p) {
      w.AddPage();
      w.SetFont("Helvetica", "", 8);
      w.SetXY(10, 20);
      for (int r = 0; r < kRows; ++r) {
        for (int k = 0; k < kCols; ++k)
          w.Cell(31, 6, kel::reports::translate(kel::reports::clip(w, c[r * kCols + k], 30)));
        w.Ln(6);
      }
    }
    auto out = w.Output();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kPages);
}
BENCHMARK(BM_Layer)->Unit(benchmark::kMillisecond);

// Comparable: the same 48,000 translated strings on the same 200 pages, compressed the same way.
void BM_Bare(benchmark::State& state) {
  std::vector<std::string> c;
  for (const auto& s : cells()) c.push_back(kel::reports::translate(s));
  for (auto _ : state) {
    HPDF_Doc doc = HPDF_New(nullptr, nullptr);
    HPDF_SetCompressionMode(doc, HPDF_COMP_ALL);
    HPDF_Font font = HPDF_GetFont(doc, "Helvetica", "WinAnsiEncoding");
    const float k = 72.0f / 25.4f;
    for (int p = 0; p < kPages; ++p) {
      HPDF_Page page = HPDF_AddPage(doc);
      HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
      HPDF_Page_BeginText(page);
      HPDF_Page_SetFontAndSize(page, font, 8);
      for (int r = 0; r < kRows; ++r)
        for (int q = 0; q < kCols; ++q)
          HPDF_Page_TextOut(page, (11 + 31 * q) * k, (297 - 24 - 6 * r) * k,
                            c[r * kCols + q].c_str());
      HPDF_Page_EndText(page);
    }
    HPDF_SaveToStream(doc);
    benchmark::DoNotOptimize(HPDF_GetStreamSize(doc));
    HPDF_Free(doc);
  }
  state.SetItemsProcessed(state.iterations() * kPages);
}
BENCHMARK(BM_Bare)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  kel::bench::Goal("layer rate to bare libharu's",
                   kel::bench::Ratio(rep.Rate("BM_Layer"), rep.Rate("BM_Bare")), ">=", 0.5);
  return 0;
}
