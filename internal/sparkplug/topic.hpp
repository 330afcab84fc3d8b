// Sparkplug B topic names: spBv1.0/group/type/node[/device].
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::sparkplug {

struct Topic {
  std::string Group;
  std::string Type;  // NBIRTH, DDATA, NCMD, ...; not checked here
  std::string Node;
  std::string Device;  // empty for a topic that addresses the edge node itself

  // "spBv1.0/" group "/" type "/" node, then "/" device when there is one.
  std::string String() const;
  bool operator==(const Topic&) const = default;
};

// The parts of a topic of 4 or 5 levels whose first level is exactly "spBv1.0"; empty
// levels are kept. None for anything else.
std::optional<Topic> ParseTopic(std::string_view topic);

}  // namespace kel::sparkplug
