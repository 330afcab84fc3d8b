// Runs the server's fuzz entry point over the committed corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(CipServerFuzzCorpus, EveryInputRunsClean, KEL_CIP_SERVER_CORPUS_DIR, 1u);
