// Topic names of tag values and machine states.
#include "internal/broker/topic.hpp"

namespace kel::broker {
namespace {

// Builds each topic by appending fixed text and names to one string. Names pass through
// appendLevel, which swaps one byte for one byte, so the sizes reserved up front are exact; two
// different names can end up as the same level, as "a/b" and "a+b" both give "a_b".
void appendLevel(std::string& out, std::string_view name) {
  for (char c : name) {
    switch (c) {
      case '/':
      case '+':
      case '#':
      case '\0':
        out += '_';
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string TagTopic(std::string_view site, std::string_view line, std::string_view machine,
                     std::string_view tag) {
  // Replaced before the reservation, so that the size counts the substitute.
  if (line.empty()) line = kUnassigned;
  std::string t;
  t.reserve(4 + site.size() + line.size() + machine.size() + tag.size() + 3);
  t += "uns/";
  appendLevel(t, site);
  t += '/';
  appendLevel(t, line);
  t += '/';
  appendLevel(t, machine);
  t += '/';
  appendLevel(t, tag);
  return t;
}

std::string StatusTopic(std::string_view machine) {
  std::string t;
  // 13 bytes for "sys/machines/" and 7 for "/status".
  t.reserve(13 + machine.size() + 7);
  t += "sys/machines/";
  appendLevel(t, machine);
  t += "/status";
  return t;
}

}  // namespace kel::broker
