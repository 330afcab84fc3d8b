// Replays the package reader's fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(UpdatePackageFuzz, CorpusRunsClean, KEL_UPDATE_FUZZ_CORPUS, 5u);
