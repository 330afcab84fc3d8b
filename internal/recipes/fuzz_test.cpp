// Replays the recipe CSV reader's fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(RecipeCSVFuzz, CorpusRunsClean, KEL_RECIPE_CSV_FUZZ_CORPUS, 5u);
