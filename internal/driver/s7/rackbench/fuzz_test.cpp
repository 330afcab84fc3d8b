// Runs rackbench's fuzz entry point over the committed corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(RackbenchFuzzCorpus, EveryInputRunsClean, KEL_RACKBENCH_CORPUS_DIR, 1u);
