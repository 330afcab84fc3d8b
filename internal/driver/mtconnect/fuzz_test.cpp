// Replays the document readers' fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(MtconnectFuzz, CorpusRunsClean, KEL_MTC_FUZZ_CORPUS, 5u);
