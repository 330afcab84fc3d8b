// Runs the decoders' fuzz entry point over the committed corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(S7FuzzCorpus, EveryInputRunsClean, KEL_S7_CORPUS_DIR, 1u);
