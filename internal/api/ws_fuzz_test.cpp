// Replays the WebSocket frames' fuzz corpus through a running server.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(WebSocketFuzz, CorpusRunsClean, KEL_FUZZ_CORPUS, 5u);
