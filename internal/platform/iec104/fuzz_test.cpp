// Runs the fuzz entry point over the committed corpus and fixed mutations of it, so every
// build checks what the fuzzer would find first.
#include <gtest/gtest.h>

#include <random>

#include "internal/core/testing/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(Fuzz, CorpusAndMutationsRunWithoutFaults) {
  std::vector<std::string> seeds;
  for (auto& f : kel::testing::ReadCorpus(KEL_IEC104_FUZZ_CORPUS)) seeds.push_back(f.bytes);
  ASSERT_GE(seeds.size(), 9u);
  auto feed = [](const std::string& s) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  std::mt19937 rng(7);
  for (const auto& s : seeds) {
    feed(s);
    // The frame target runs a link per input: fewer rounds keep the test short.
    const int rounds = s[0] % 3 == 1 ? 40 : 300;
    for (int i = 0; i < rounds; i++) {
      std::string m = s;
      for (int e = 0, n = 1 + int(rng() % 4); e < n && m.size() > 1; e++) {
        size_t at = 1 + rng() % (m.size() - 1);
        switch (rng() % 3) {
          case 0:
            m[at] = static_cast<char>(rng());
            break;
          case 1:
            m.erase(at, 1 + rng() % 3);
            break;
          default:
            m.insert(at, 1, static_cast<char>(rng()));
            break;
        }
      }
      feed(m);
    }
  }
}

}  // namespace
