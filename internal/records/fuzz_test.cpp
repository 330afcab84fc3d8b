// Replays the import grid's fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(RecordGridFuzz, CorpusRunsClean, KEL_RECORD_GRID_FUZZ_CORPUS, 5u);
