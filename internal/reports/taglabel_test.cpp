#include "internal/reports/taglabel.hpp"

#include <gtest/gtest.h>

namespace kel::reports {
namespace {

// Names written all in lower case read as words; a name with a capital anywhere was
// written so on purpose (an acronym, a capital in the middle) and reads as written.
TEST(TagLabel, NameInWords) {
  const struct {
    const char *name, *want;
  } cases[] = {
      {"tank_level", "Tank level"},
      {"temperature", "Temperature"},
      {"PartCount", "PartCount"},
      {"  _speed_sp_ ", "Speed sp"},
      {"ölstand", "Ölstand"},
      {"", ""},
      {"Line1.Program", "Line1.Program"},
      {"Temperature", "Temperature"},
      {"PT100_temp", "PT100_temp"},
      {"oven_UA", "oven_UA"},
      {"motorSpeed", "motorSpeed"},
      {" Öl_Stand ", "Öl_Stand"},
  };
  for (const auto& c : cases) EXPECT_EQ(nameWords(c.name), c.want) << c.name;
}

// Tags shown together read in one style; once they come from two machines, every label
// names its machine as the plant wrote it, whether or not the tags' names collide.
TEST(TagLabel, DefaultLabelsOfTagsShownTogether) {
  const struct {
    const char* what;
    std::vector<tagName> tags;
    std::vector<std::string> want;
  } cases[] = {
      {"one machine", {{"sim_01", "temperature"}, {"sim_01", "speed"}}, {"Temperature", "Speed"}},
      {"one machine, written in two cases",
       {{"sim_01", "temperature"}, {"SIM_01", "speed"}},
       {"Temperature", "Speed"}},
      {"one name on two machines",
       {{"sim_01", "temperature"}, {"Line1", "Temperature"}, {"sim_01", "speed"}},
       {"sim_01 · Temperature", "Line1 · Temperature", "sim_01 · Speed"}},
      {"two machines, no name in common",
       {{"oven_ua", "temperature"},
        {"press_logix", "Temperature"},
        {"sim_01", "parts_count"},
        {"sim_01", "setpoint"}},
       {"oven_ua · Temperature", "press_logix · Temperature", "sim_01 · Parts count",
        "sim_01 · Setpoint"}},
      {"the same tag twice",
       {{"sim_01", "temperature"}, {"sim_01", "temperature"}},
       {"Temperature", "Temperature"}},
      {"a tag that is gone", {{"", ""}, {"sim_01", "speed"}}, {"", "Speed"}},
      {"a gone tag mixes nothing", {{"sim_02", ""}, {"sim_01", "speed"}}, {"", "Speed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultTagLabels(c.tags), c.want) << c.what;
}

}  // namespace
}  // namespace kel::reports
