// Replays the static table settings' fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(StaticTableFuzz, CorpusRunsClean, KEL_FUZZ_CORPUS, 5u);
