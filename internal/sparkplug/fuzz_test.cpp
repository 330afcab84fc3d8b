// Runs the decoder's fuzz entry point over the committed corpus and mutations of it.
#include <gtest/gtest.h>

#include <random>

#include "internal/core/testing/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(Fuzz, CorpusAndMutationsDecodeWithoutFaults) {
  auto files = kel::testing::ReadCorpus(KEL_SPARKPLUG_CORPUS_DIR);
  ASSERT_GE(files.size(), 10u);
  std::mt19937 rng(7);
  for (const auto& f : files) {
    LLVMFuzzerTestOneInput(f.data(), f.size());
    for (int i = 0; i < 500; i++) {
      std::string m = f.bytes;
      for (int e = 0, n = 1 + static_cast<int>(rng() % 4); e < n && !m.empty(); e++) {
        size_t at = rng() % m.size();
        switch (rng() % 3) {
          case 0:
            m[at] = static_cast<char>(rng());
            break;
          case 1:
            m.erase(at, 1 + rng() % 3);
            break;
          default:
            m.insert(at, 1, static_cast<char>(rng()));
        }
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
  }
}

}  // namespace
