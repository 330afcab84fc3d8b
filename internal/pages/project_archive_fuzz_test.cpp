// Replays the project file reader's fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(ProjectArchiveFuzz, CorpusRunsClean, KEL_FUZZ_CORPUS, 5u);
