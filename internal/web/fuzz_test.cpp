// Replays the browser client handler's fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(WebRequestFuzz, CorpusRunsClean) {
  EXPECT_GE(kel::testing::FeedCorpus(KEL_WEB_FUZZ_CORPUS, LLVMFuzzerTestOneInput), 5u);
  kel::testing::FeedDegenerate(LLVMFuzzerTestOneInput);
}

}  // namespace
