// Replays the fuzz corpus of binding expressions.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(BindingExprFuzz, CorpusRunsClean, KEL_FUZZ_CORPUS, 5u);
