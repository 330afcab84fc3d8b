// Topic names of tag values and machine states, byte for byte.
#include "internal/broker/topic.hpp"

#include <gtest/gtest.h>

namespace kel::broker {
namespace {

TEST(Topic, TagTopic) {
  struct Case {
    const char* name;
    std::string_view site, line, machine, tag;
    std::string_view want;
  } cases[] = {
      {"plain", "plant", "line-1", "press_01", "Temp", "uns/plant/line-1/press_01/Temp"},
      {"no line", "plant", "", "mixer", "speed", "uns/plant/_unassigned/mixer/speed"},
      // What the API shows as the pattern goes through unchanged.
      {"pattern", "plant", "<line>", "<machine>", "<tag>", "uns/plant/<line>/<machine>/<tag>"},
      // Letters outside ASCII and spaces are valid in a topic level and stay.
      {"unicode site", "Werk Süd", "l", "m-1", "t", "uns/Werk Süd/l/m-1/t"},
      // A site must not add levels or turn the topic into a filter.
      {"slash in site", "north/hall", "l", "m", "t", "uns/north_hall/l/m/t"},
      {"wildcards in site", "a+b#", "l", "m", "t", "uns/a_b_/l/m/t"},
      {"nul in site", std::string_view("a\0b", 3), "l", "m", "t", "uns/a_b/l/m/t"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TagTopic(c.site, c.line, c.machine, c.tag), c.want) << c.name;
}

TEST(Topic, StatusTopic) {
  struct Case {
    std::string_view machine;
    std::string_view want;
  } cases[] = {
      {"press_01", "sys/machines/press_01/status"},
      {"<machine>", "sys/machines/<machine>/status"},
      {"a/b+#", "sys/machines/a_b__/status"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusTopic(c.machine), c.want) << c.machine;
}

}  // namespace
}  // namespace kel::broker
