// Replays the committed corpus of hostile inputs through the fuzz entry point, whole
// and cut short at every byte, so what the fuzzer once found stays fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "internal/core/testing/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(FuzzParse, Corpus) {
  const std::filesystem::path dir = KEL_CALC_FUZZ_DIR;
  size_t files = 0;
  for (const auto& f : kel::testing::ReadCorpus(dir)) {
    SCOPED_TRACE(f.path.filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(f.data(), f.size()), 0);
    // Truncations reach the "ends too early" paths of every construct.
    const size_t cuts = std::min<size_t>(f.size(), 300);
    for (size_t n = 0; n < cuts; ++n) LLVMFuzzerTestOneInput(f.data(), n);
    ++files;
  }
  EXPECT_GE(files, 30u) << "corpus missing at " << dir;
}

}  // namespace
