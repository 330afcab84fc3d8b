// Runs the decoder's fuzz entry point over the committed corpus and mutations of it.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(Fuzz, CorpusAndMutationsDecodeWithoutFaults) {
  kel::testing::FeedMutations(KEL_SPARKPLUG_CORPUS_DIR, 10, LLVMFuzzerTestOneInput, 7, 0,
                              [](const std::string&) { return 500; });
}

}  // namespace
