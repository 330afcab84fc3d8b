// Runs the fuzz entry point over the committed corpus, so that every build checks the
// decoders against the inputs that once found faults or cover their branches.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(ModbusFuzzCorpus, EveryInputRunsClean) {
  const size_t n = kel::testing::FeedCorpus(KEL_MODBUS_FUZZ_CORPUS, LLVMFuzzerTestOneInput);
  EXPECT_GE(n, 10u);
  kel::testing::FeedDegenerate(LLVMFuzzerTestOneInput);
}

}  // namespace
