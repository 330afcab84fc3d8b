// Runs the session's fuzz entry point over the committed corpus and fixed mutations of it.
#include <gtest/gtest.h>

#include <random>

#include "internal/core/testing/corpus.hpp"

// Runs the fuzz entry point as an ordinary test, on each corpus file as it is and on 200 mutated
// copies of it. The fixed seed makes the same files in the same order give the same inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(MuxFuzz, CorpusAndMutationsRunWithoutFaults) {
  auto files = kel::testing::ReadCorpus(KEL_MUX_CORPUS_DIR);
  ASSERT_GE(files.size(), 10u);
  std::mt19937 rng(7);
  for (const auto& f : files) {
    LLVMFuzzerTestOneInput(f.data(), f.size());
    for (int i = 0; i < 200; i++) {
      std::string m = f.bytes;
      // The limit is drawn anew before each edit, so a nonempty input gets one to three edits. The
      // emptiness check also keeps the modulo below from dividing by zero.
      for (int e = 0; e < 1 + int(rng() % 3) && !m.empty(); e++) {
        size_t at = rng() % m.size();
        if (rng() % 2)
          m[at] = static_cast<char>(rng());
        else
          m.erase(at, 1 + rng() % 4);
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
  }
}

}  // namespace
