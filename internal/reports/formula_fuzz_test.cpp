// Runs the formula fuzz entry over the committed corpus and fixed mutations of it.
#include <gtest/gtest.h>

#include <random>

#include "internal/core/testing/corpus.hpp"

// Each corpus file is fed to this entry as it stands and then as 300 altered copies. Nothing is
// asserted on the result: a crash or an escaping exception is what fails the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(FormulaFuzz, CorpusAndMutationsRunWithoutFaults) {
  std::vector<std::string> seeds;
  for (auto& f : kel::testing::ReadCorpus(KEL_FORMULA_FUZZ_CORPUS)) seeds.push_back(f.bytes);
  // Without this, a missing corpus would pass with nothing fed.
  ASSERT_GE(seeds.size(), 10u);
  auto feed = [](const std::string& s) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // The fixed seed repeats the same mutations on every run.
  std::mt19937 rng(11);
  const std::string alphabet = "()+-*/&=<>,:'\"$AZaz019.eE_ \t#!?%^";
  for (const auto& s : seeds) {
    feed(s);
    for (int i = 0; i < 300; i++) {
      std::string m = s;
      // One to four edits; an emptied string ends them, as rng() % 0 is undefined.
      for (int e = 0, n = 1 + int(rng() % 4); e < n && !m.empty(); e++) {
        size_t at = rng() % m.size();
        switch (rng() % 3) {
          case 0:
            m[at] = alphabet[rng() % alphabet.size()];
            break;
          case 1:
            m.erase(at, 1 + rng() % 3);
            break;
          default:
            m.insert(at, 1,
                     rng() % 2 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng()));
            break;
        }
      }
      feed(m);
    }
  }
}

}  // namespace
