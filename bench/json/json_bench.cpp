// JSON writing sits on the live channel's fan-out path: one object per value change. The
// writer beside the same bytes appended by hand (std::to_chars for the numbers, no
// escaping, since these strings need none) in the same run. Goal: within 4x of the hand.
#include <benchmark/benchmark.h>

#include <charconv>
#include <string>
#include <string_view>

#include "bench/rates.hpp"
#include "internal/core/json.hpp"

namespace {

void BM_WriteValueObject(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    kel::core::JsonWriter w(out);
    w.BeginObject()
        .Field("tagId", 1234)
        .Field("machine", "Press 4")
        .Field("tag", "oil_temp")
        .Field("ts", 1767225600123LL)
        .Field("value", 71.25)
        .Field("quality", "good")
        .EndObject();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteValueObject);

// Comparable: the same 101 bytes; the numbers written by std::to_chars, as the writer does.
void BM_ByHand(benchmark::State& state) {
  std::string out;
  char num[32];
  auto append = [&](auto v) {
    auto r = std::to_chars(num, num + sizeof num, v);
    out.append(num, r.ptr);
  };
  for (auto _ : state) {
    out.clear();
    out += R"({"tagId":)";
    append(1234);
    out += R"(,"machine":"Press 4","tag":"oil_temp","ts":)";
    append(1767225600123LL);
    out += R"(,"value":)";
    append(71.25);
    out += R"(,"quality":"good"})";
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ByHand);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  kel::bench::Goal("writer time to the hand's",
                   kel::bench::Ratio(rep.Rate("BM_ByHand"), rep.Rate("BM_WriteValueObject")),
                   "<=", 4);
  return 0;
}
