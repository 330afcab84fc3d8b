// Replays the validator's fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(JsonSchemaFuzz, CorpusRunsClean, KEL_JSONSCHEMA_FUZZ_CORPUS, 5u);
