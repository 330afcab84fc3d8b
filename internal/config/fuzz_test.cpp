// Replays config.yaml's fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(ConfigFuzz, CorpusRunsClean, KEL_CONFIG_FUZZ_CORPUS, 5u);
