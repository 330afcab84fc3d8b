// Replays the SVG rewrite's fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(SanitizeSVGFuzz, CorpusRunsClean, KEL_FUZZ_CORPUS, 5u);
