// Topic names of the server's own messages on the embedded broker: tag values under
// the unified namespace "uns/<site>/<line>/<machine>/<tag>" and machine states under
// "sys/machines/<machine>/status". Both are retained, so a late subscriber sees the
// latest of each at once.
#pragma once

#include <string>
#include <string_view>

namespace kel::broker {

// The line level of a machine that belongs to no production line.
inline constexpr std::string_view kUnassigned = "_unassigned";

// "uns/" + site + "/" + line + "/" + machine + "/" + tag, with kUnassigned for an empty
// line. Each name fills exactly one topic level: "/", "+", "#" and NUL, which would
// split a level or make the name a filter (MQTT 5.0 4.7), become "_". Machine and tag
// names are validated to hold none of them, so only an unusual site name is changed.
std::string TagTopic(std::string_view site, std::string_view line, std::string_view machine,
                     std::string_view tag);

// "sys/machines/" + machine + "/status", the machine level made as in TagTopic.
std::string StatusTopic(std::string_view machine);

}  // namespace kel::broker
