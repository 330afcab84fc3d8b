// JSON writing sits on the live channel's fan-out path: one object per value change.
#include <benchmark/benchmark.h>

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
}
BENCHMARK(BM_WriteValueObject);

}  // namespace

BENCHMARK_MAIN();
