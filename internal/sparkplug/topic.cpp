/*
 * Joins and splits topic names on slashes. ParseTopic does not reject empty levels, so a trailing
 * slash after the node gives an empty Device, which String then leaves out.
 */
#include "internal/sparkplug/topic.hpp"

#include <vector>

namespace kel::sparkplug {

std::string Topic::String() const {
  std::string s = "spBv1.0/" + Group + "/" + Type + "/" + Node;
  if (!Device.empty()) s += "/" + Device;
  return s;
}

std::optional<Topic> ParseTopic(std::string_view topic) {
  std::vector<std::string_view> levels;
  size_t start = 0;
  for (;;) {
    // Stops once six levels are collected, so a topic with very many slashes is refused without
    // splitting it all.
    if (levels.size() > 5) return std::nullopt;
    size_t slash = topic.find('/', start);
    if (slash == std::string_view::npos) {
      levels.push_back(topic.substr(start));
      break;
    }
    levels.push_back(topic.substr(start, slash - start));
    start = slash + 1;
  }
  if ((levels.size() != 4 && levels.size() != 5) || levels[0] != "spBv1.0") return std::nullopt;
  Topic t{std::string(levels[1]), std::string(levels[2]), std::string(levels[3]), {}};
  if (levels.size() == 5) t.Device = std::string(levels[4]);
  return t;
}

}  // namespace kel::sparkplug
