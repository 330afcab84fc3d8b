// Replays the fuzz corpus of binding expressions.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(BindingExprFuzz, CorpusRunsClean) {
  EXPECT_GE(kel::testing::FeedCorpus(KEL_FUZZ_CORPUS, LLVMFuzzerTestOneInput), 5u);
  kel::testing::FeedDegenerate(LLVMFuzzerTestOneInput);
}

}  // namespace
