// Runs the reply decoders' fuzz entry point over the committed corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(CIPFuzzCorpus, EveryInputRunsClean, KEL_CIP_CORPUS_DIR, 1u);
