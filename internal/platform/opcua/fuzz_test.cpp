// Runs the fuzz entry point over the committed corpus, the degenerate inputs and fixed
// mutations of the corpus, so every build checks what the fuzzer would find first.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(Fuzz, CorpusAndMutationsRunWithoutFaults) {
  kel::testing::FeedDegenerate(LLVMFuzzerTestOneInput);
  kel::testing::FeedMutations(KEL_OPCUA_FUZZ_CORPUS, 20, LLVMFuzzerTestOneInput, 11, 1,
                              [](const std::string&) { return 300; });
}

}  // namespace
