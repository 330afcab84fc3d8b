// Replays the reply readers' fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(RestFuzz, CorpusRunsClean, KEL_REST_FUZZ_CORPUS, 5u);
