// The schema check runs on every save, validation and publish of a page; a full page
// (5000 components) must stay within a small multiple of parsing the same text (goal:
// at most 3 times).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/rates.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pages/schema.hpp"

namespace {

// A valid page of about 5 MiB: 5000 components with bindings, dynamics and actions.
const std::string& bigPage() {
  // The text is built once, on the first call, and both benchmarks read the same string. They call
  // this before their timed loops, so building it is never measured.
  static const std::string text = [] {
    std::string s = R"j({"schemaVersion":1,"id":"pg_Bench12345","name":"Bench","slug":"bench",)j"
                    R"j("kind":"page","canvas":{"width":1920,"height":1080,"grid":8,)j"
                    R"j("scaleMode":"fit"},"parameters":[{"name":"machine","type":"machine"}],)j"
                    R"j("popups":["pp_Pop1"],"components":[)j";
    for (int i = 0; i < 5000; ++i) {
      // Component ids run from c0 to c4999, so they stay distinct within the page; the action ids
      // a1 to a3 repeat in every component.
      std::string id = std::to_string(i);
      if (i) s += ',';
      // The j delimiter is needed here: the stroke value holds a parenthesis followed by a quote,
      // which would end a plain raw string early.
      s +=
          R"j({"id":"c)j" + id + R"j(","type":"process.pump","name":"Pump )j" + id +
          R"j(","x":10,"y":20,"w":80,"h":80,"z":1,)j"
          R"j("style":{"fill":"token:accent-1","stroke":"rgba(10,20,30,0.5)","strokeWidth":2,)j"
          R"j("fontSize":14,"fontWeight":600,"align":"center"},)j"
          R"j("props":{"unit":"bar","decimals":1,"label":"Pressure line )j" +
          id +
          R"j("},)j"
          R"j("bindings":{"running":{"kind":"tag","tag":"Press1.running"},)j"
          R"j("speed":{"kind":"expr","expr":"$machine.speed * 2 + 1"},)j"
          R"j("label":{"kind":"static","value":"Pump"},)j"
          R"j("state.color":{"kind":"map","tag":"$machine.$status","cases":[)j"
          R"j({"eq":1,"value":"green"},{"eq":2,"value":"red"}],"default":"grey"}},)j"
          R"j("dynamics":[{"type":"color","input":{"kind":"tag","tag":"Press1.temp"},)j"
          R"j("target":"fill","mode":"analog","min":0,"max":100,"startColor":"#00f",)j"
          R"j("endColor":"#f00"},{"type":"visibility","when":{"kind":"expr","expr":"a > 1"}}],)j"
          R"j("actions":[{"id":"a1","trigger":"click","timing":"onUp","confirm":"confirm",)j"
          R"j("command":{"type":"writeTag","tag":"Press1.start","op":"set","value":1}},)j"
          R"j({"id":"a2","trigger":"click","timing":"onUp",)j"
          R"j("command":{"type":"openPopup","popupId":"pp_Pop1","modal":true}},)j"
          R"j({"id":"a3","trigger":"doubleClick","timing":"onUp",)j"
          R"j("command":{"type":"navigate","pageId":"pg_Other1","params":{"machine":"Press1"}}}]})j";
    }
    s += "]}";
    return s;
  }();
  return text;
}

// Comparable: the same 5 MiB text, parsed by the same parser the schema check starts with.
void BM_ParseJSON(benchmark::State& state) {
  const std::string& text = bigPage();
  for (auto _ : state) {
    // The parsed value is destroyed at the end of each pass, so freeing it counts towards the
    // time, as freeing the issues does in the schema benchmark.
    auto v = kel::core::ParseJSON(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseJSON)->Unit(benchmark::kMillisecond);

void BM_ValidateSchema(benchmark::State& state) {
  const std::string& text = bigPage();
  // An empty issue list means the page is valid. Otherwise the run is marked as failed, the
  // reporter keeps no rate for it, and the goal prints as unmeasured and misses.
  if (!kel::pages::ValidateSchema(text, false).empty()) {
    state.SkipWithError("the bench page does not pass the schema");
    return;
  }
  for (auto _ : state) {
    auto issues = kel::pages::ValidateSchema(text, false);
    benchmark::DoNotOptimize(issues);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ValidateSchema)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The reporter reads items_per_second by default; these benchmarks set only bytes processed, so
  // the counter has to be named.
  kel::bench::RateReporter rep{"bytes_per_second"};
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  // Both benchmarks process the same bytes, so the inverted rates give the ratio of times: parsing
  // at 300 MiB/s and checking at 150 MiB/s gives 2.00, which meets the goal.
  kel::bench::Goal("schema check time to parsing's",
                   kel::bench::Ratio(rep.Rate("BM_ParseJSON"), rep.Rate("BM_ValidateSchema")),
                   "<=", 3);
  return 0;
}
