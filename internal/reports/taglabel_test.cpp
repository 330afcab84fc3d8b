#include "internal/reports/taglabel.hpp"

#include <gtest/gtest.h>

namespace kel::reports {
namespace {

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
  };
  for (const auto& c : cases) EXPECT_EQ(nameWords(c.name), c.want) << c.name;
}

// Tags shown together read in one style; two machines' tags of one name are told apart
// by their machines, a tag listed twice (its average and its maximum) is not.
TEST(TagLabel, DefaultLabelsOfTagsShownTogether) {
  const struct {
    const char* what;
    std::vector<tagName> tags;
    std::vector<std::string> want;
  } cases[] = {
      {"distinct names",
       {{"sim_01", "temperature"}, {"sim_01", "speed"}},
       {"Temperature", "Speed"}},
      {"one name on two machines",
       {{"sim_01", "temperature"}, {"Line1", "Temperature"}, {"sim_01", "speed"}},
       {"Sim 01 temperature", "Line1 Temperature", "Speed"}},
      {"the same tag twice",
       {{"sim_01", "temperature"}, {"sim_01", "temperature"}},
       {"Temperature", "Temperature"}},
      {"a tag that is gone", {{"", ""}, {"sim_01", "speed"}}, {"", "Speed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultTagLabels(c.tags), c.want) << c.what;
}

}  // namespace
}  // namespace kel::reports
