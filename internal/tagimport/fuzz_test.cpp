// Replays the tag import's fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(TagImportFuzz, CorpusRunsClean, KEL_TAG_IMPORT_FUZZ_CORPUS, 5u);
