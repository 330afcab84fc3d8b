// Runs the fuzz entry point over the committed corpus and fixed mutations of it, so every
// build checks what the fuzzer would find first.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(Fuzz, CorpusAndMutationsRunWithoutFaults) {
  // The frame target runs a link per input: fewer rounds keep the test short.
  kel::testing::FeedMutations(KEL_IEC104_FUZZ_CORPUS, 9, LLVMFuzzerTestOneInput, 7, 1,
                              [](const std::string& s) { return s[0] % 3 == 1 ? 40 : 300; });
}

}  // namespace
