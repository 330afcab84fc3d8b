// Replays the browser client handler's fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(WebRequestFuzz, CorpusRunsClean, KEL_WEB_FUZZ_CORPUS, 5u);
