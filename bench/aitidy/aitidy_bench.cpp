// tidy of 50 new components on a page of 1,000 beside a plain loop of overlap tests over
// the same boxes, read once, with the same number of passes, in the same run. Prints the
// ratio; the goal is at most 3 times the plain loop.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "bench/rates.hpp"
#include "internal/api/assistant/aitidy.hpp"

namespace json = boost::json;

namespace {

constexpr int kOld = 1000;
constexpr int kNew = 50;

// 1,000 old components in rows of 25 at the top, 50 new ones in free space below them:
// every new one needs exactly one pass over the 1,049 others.
json::object page() {
  json::array cs;
  for (int i = 0; i < kOld; ++i)
    cs.push_back(json::object{{"id", "old" + std::to_string(i)},
                              {"type", "basic.rect"},
                              {"x", (i % 25) * 64},
                              {"y", (i / 25) * 40},
                              {"w", 56},
                              {"h", 32}});
  for (int i = 0; i < kNew; ++i)
    cs.push_back(json::object{{"id", "new" + std::to_string(i)},
                              {"type", "basic.text"},
                              {"x", (i % 10) * 160},
                              {"y", 1700 + (i / 10) * 48},
                              {"w", 120},
                              {"h", 40},
                              {"style", json::object{{"color", "#fff"}}}});
  return json::object{{"canvas", json::object{{"width", 1600}, {"height", 2000}, {"grid", 8}}},
                      {"components", std::move(cs)}};
}

std::set<std::string> added() {
  std::set<std::string> s;
  for (int i = 0; i < kNew; ++i) s.insert("new" + std::to_string(i));
  return s;
}

void BM_Tidy(benchmark::State& state) {
  const json::object base = page();
  const std::set<std::string> ids = added();
  // The copy of the page and its freeing stay outside the timing.
  std::optional<json::object> doc;
  for (auto _ : state) {
    state.PauseTiming();
    doc.reset();
    doc.emplace(base);
    state.ResumeTiming();
    benchmark::DoNotOptimize(kel::api::tidy(*doc, ids));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Tidy)->MinTime(1.0);

// Comparable: the same 1,049 boxes and 50 passes of the same overlap tests, without the moves.
void BM_PlainLoop(benchmark::State& state) {
  json::object doc = page();
  std::vector<kel::api::box> boxes;
  for (const json::value& v : doc["components"].as_array())
    boxes.push_back(kel::api::boxOf(v.as_object()));
  for (auto _ : state) {
    int hits = 0;
    for (int j = kOld; j < kOld + kNew; ++j) {
      const kel::api::box& r = boxes[static_cast<size_t>(j)];
      for (size_t m = 0; m < boxes.size(); ++m) {
        if (m == static_cast<size_t>(j)) continue;
        if (r.overlaps(boxes[m]) && !r.inside(boxes[m]) && !boxes[m].inside(r)) ++hits;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLoop)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  const double tidy = rep.Rate("BM_Tidy");
  const double loop = rep.Rate("BM_PlainLoop");
  std::printf("\ntidy %.0f/s, plain loop %.0f/s\n", tidy, loop);
  kel::bench::Goal("tidy time to the plain loop's", kel::bench::Ratio(loop, tidy), "<=", 3);
  return 0;
}
