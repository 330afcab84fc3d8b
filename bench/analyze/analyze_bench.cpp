// The page analysis runs on every validation, publish and rebuild of the operators'
// view: a full page (500 components, 1,000 tag references, 20 symbol instances, 50
// writes) against a plant of 1,000 machines with 100 tags each should stay within
// three times parsing the same document.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/rates.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/pages/analyze.hpp"
#include "internal/pages/document.hpp"

namespace {

using namespace kel;

// Every part of the page names machines through machineName, whose four-digit padding limits this
// to 9999. The symbol instances need at least 20 machines to exist.
constexpr int kMachines = 1000;
// At least 7 are needed, since the symbol's components read tag_0 to tag_6 of whichever machine
// they are given.
constexpr int kTagsPerMachine = 100;

// Pads to four digits, so 7 gives m0007 and 1000 gives m1000. A fifth digit would make the
// unsigned subtraction wrap round to a huge length.
std::string machineName(int m) {
  std::string n = std::to_string(m);
  return "m" + std::string(4 - n.size(), '0') + n;
}

// Built once, on the first call, and shared from then on. BM_Analyze makes that call ahead of its
// loop, so building the 100,000 tag rows is never timed.
const std::shared_ptr<const catalog::Snapshot>& plant() {
  static const std::shared_ptr<const catalog::Snapshot> s = [] {
    std::vector<catalog::Machine> machines;
    std::vector<catalog::Tag> rows;
    for (int m = 1; m <= kMachines; ++m) {
      catalog::Machine mc;
      mc.ID = m;
      mc.Name = machineName(m);
      mc.Protocol = "modbus_tcp";
      mc.Enabled = true;
      // Only the first ten machines are on line l1, the line that the page's machine parameter
      // names in allowedMachines.
      if (m <= 10) {
        mc.LineID = 1;
        mc.LineName = "Line 1";
        mc.LineSlug = "l1";
      }
      machines.push_back(mc);
      for (int i = 0; i < kTagsPerMachine; ++i) {
        catalog::Tag t;
        // Keeps IDs unique and dense across machines: machine 1 has 1 to 100, and machine 2 starts
        // at 101.
        t.ID = int64_t{m - 1} * kTagsPerMachine + i + 1;
        t.MachineID = m;
        t.Name = "tag_" + std::to_string(i);
        t.RegisterType = model::RegisterType("holding_register");
        t.Address = i;
        t.Spec.DataType = decode::DataType("INT16");
        t.Writable = true;
        // The buttons write the value 1, which lies inside this range.
        t.WriteMin = 0;
        t.WriteMax = 1000;
        rows.push_back(std::move(t));
      }
    }
    return catalog::Snapshot::Build(std::move(machines), std::move(rows));
  }();
  return s;
}

// Machine and tag advance together: 234 gives m0235.tag_34. Names repeat only after 1,000 values
// of i, because 100 divides 1,000.
std::string tag(int i) {
  return machineName(i % kMachines + 1) + ".tag_" + std::to_string(i % kTagsPerMachine);
}

// 500 components: 430 displays with two tag references each (every tenth through the
// machine parameter), 50 buttons that write (half through the parameter), 20 symbol
// instances whose symbol reads 7 tags: about 1,000 references.
const std::string& pageText() {
  static const std::string text = [] {
    std::string s =
        R"({"schemaVersion":1,"id":"pg_bench","name":"Bench","slug":"bench","kind":"page",)"
        R"("canvas":{"width":1920,"height":1080,"grid":8,"scaleMode":"fit","background":"#111"},)"
        R"("parameters":[{"name":"machine","type":"machine","allowedMachines":{"line":"l1"}}],)"
        R"("popups":[],"components":[)";
    // Counts direct references only: 387 values and 430 labels bring it to 817, and 25 buttons to
    // 842. It stays below 1,000, so no direct reference occurs twice.
    int refs = 0;
    for (int i = 0; i < 430; ++i) {
      if (i) s += ',';
      // Two separate statements: the order of the two references is fixed.
      const std::string value = i % 10 ? tag(refs++) : std::string("$machine.tag_1");
      const std::string label = tag(refs++);
      // Display 1 binds its value to m0002.tag_1 and its label to the expression {m0003.tag_2} * 2
      // + 1, so both plain tags and expressions are covered.
      s += R"({"id":"v)" + std::to_string(i) +
           R"(","type":"display.value","x":10,"y":10,"w":80,"h":40,"style":{"textColor":"#eee"},)"
           R"("bindings":{"value":{"kind":"tag","tag":")" +
           value + R"("},"label":{"kind":"expr","expr":"{)" + label + R"(} * 2 + 1"}}})";
    }
    for (int i = 0; i < 50; ++i) {
      s += R"(,{"id":"b)" + std::to_string(i) +
           R"(","type":"control.button","x":100,"y":100,"w":80,"h":50,)"
           R"("actions":[{"id":"a1","trigger":"click","timing":"onUp","command":)"
           R"({"type":"writeTag","tag":")" +
           (i % 2 ? tag(refs++) : std::string("$machine.tag_2")) + R"(","op":"set","value":1}}]})";
    }
    // Instances get m0001 to m0020 as their machine, adding 20 times 7, or 140, references through
    // the symbol.
    for (int i = 0; i < 20; ++i)
      s += R"(,{"id":"s)" + std::to_string(i) +
           R"(","type":"symbol","x":300,"y":300,"w":100,"h":100,"symbolId":"sym_bench",)"
           R"("symbolVersion":1,"params":{"machine":")" +
           machineName(i + 1) + R"("}})";
    s += "]}";
    return s;
  }();
  return text;
}

class benchSymbols : public pages::SymbolSource {
 public:
  benchSymbols() {
    std::string s = R"({"id":"sym_bench","name":"S","width":100,"height":100,)"
                    R"("parameters":[{"name":"machine","type":"machine"}],"components":[)";
    for (int i = 0; i < 7; ++i) {
      if (i) s += ',';
      s += R"({"id":"i)" + std::to_string(i) +
           R"(","type":"display.value","x":0,"y":0,"w":10,"h":10,)"
           R"("bindings":{"value":{"kind":"tag","tag":"$machine.tag_)" +
           std::to_string(i) + R"("}}})";
    }
    s += "]}";
    // Parsed once here and then shared. The result is dereferenced unchecked, so the text above
    // must stay a document that Parse accepts.
    doc_ = std::make_shared<const pages::Document>(*pages::Parse(s));
  }
  // Ignores the id and version asked for, so every instance resolves to the same document.
  Found Symbol(std::string_view, int64_t) override { return {doc_, 1, true}; }

 private:
  std::shared_ptr<const pages::Document> doc_;
};

// Comparable: the same page text, parsed into the document the analysis then walks.
void BM_Parse(benchmark::State& state) {
  // Fetched before the loop so that assembling the text stays out of the parse time.
  const std::string& text = pageText();
  for (auto _ : state) {
    auto d = pages::Parse(text);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Analyze(benchmark::State& state) {
  const pages::Document base = *pages::Parse(pageText());
  const auto& snap = plant();
  benchSymbols symbols;
  // Answers true for every tag ID, with no lookup whose cost would count towards the analysis.
  auto logged = [](int64_t) { return true; };
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass starts from the page as parsed, and the copying is kept off the clock. Freeing the
    // copy and the result happens at the end of the body, with the clock running.
    pages::Document d = base;
    state.ResumeTiming();
    pages::Analysis a =
        pages::Analyze(d, snap.get(), &symbols, nullptr, nullptr, nullptr, false, logged, false);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  // Both times come from the same run: 6 ms of analysis against 2.5 ms of parsing would be 2.4,
  // within the goal.
  kel::bench::Goal("analysis time to parsing's",
                   kel::bench::Ratio(rep.Seconds("BM_Analyze"), rep.Seconds("BM_Parse")), "<=", 3);
  return 0;
}
