// Runs the fuzz entry point over the committed corpus, so that every build checks the
// readers against inputs that once found faults or cover their branches.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(FinsFuzzCorpus, EveryInputRunsClean, KEL_FINS_FUZZ_CORPUS, 8u);
