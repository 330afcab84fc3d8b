// Replays the plain-topic reader's fuzz corpus.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"

KEL_FUZZ_CORPUS_TEST(MqttTopicFuzz, CorpusRunsClean, KEL_MQTT_TOPIC_FUZZ_CORPUS, 5u);
