// Topic names and filters (MQTT 5.0 4.7): syntax checks, the shared-subscription
// prefix and a reference matcher. The engine's fast matching is in topictree.hpp.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::platform::mqtt {

// Levels a topic or filter may have; bounds the depth of every tree walk.
inline constexpr size_t kDefaultMaxTopicLevels = 128;

// A topic name to publish to: 1 to maxLength bytes, no wildcard, at most maxLevels
// levels. UTF-8 validity is checked when the string is read.
Err CheckTopicName(std::string_view topic, size_t maxLength,
                   size_t maxLevels = kDefaultMaxTopicLevels);
// A topic filter: "+" and "#" only as whole levels, "#" only last.
Err CheckTopicFilter(std::string_view filter, size_t maxLength,
                     size_t maxLevels = kDefaultMaxTopicLevels);
// "$share/{group}/{filter}" (MQTT 5.0 4.8.2).
bool IsSharedFilter(std::string_view filter);
// Whether filter matches topic, with the rule that a topic starting with "$" is not
// matched by a filter starting with a wildcard (MQTT 5.0 4.7.2).
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace kel::platform::mqtt
