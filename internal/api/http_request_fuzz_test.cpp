// Replays the request reading's fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(HttpRequestFuzz, CorpusRunsClean, KEL_HTTP_REQUEST_FUZZ_CORPUS, 5u);
