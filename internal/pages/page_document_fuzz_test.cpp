// Replays the fuzz corpus of page documents.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(PageDocumentFuzz, CorpusRunsClean, KEL_FUZZ_CORPUS, 5u);
