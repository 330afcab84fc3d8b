// Runs the server's fuzz entry point over the committed corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(CipServerFuzzCorpus, EveryInputRunsClean) {
  const size_t n = kel::testing::FeedCorpus(KEL_CIP_SERVER_CORPUS_DIR, LLVMFuzzerTestOneInput);
  EXPECT_GT(n, 0u);
  kel::testing::FeedDegenerate(LLVMFuzzerTestOneInput);
}

}  // namespace
