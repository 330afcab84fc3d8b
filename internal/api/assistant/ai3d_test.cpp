// The 3D scene's layout, pipes and live rules without a server.
#include <gtest/gtest.h>

#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/testing/json.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;

using kel::testing::ParseArray;

// Six pumps, so that the last one starts a second row. The pipe ends differ from the equipment
// names in case and spaces, and the second pipe has an unknown end, so two of the three are built.
TEST(AI3D, RowsAndPipes) {
  std::string pumps = "[";
  for (int i = 1; i <= 6; ++i)
    pumps += std::string(i > 1 ? "," : "") + R"({"name":"P)" + std::to_string(i) +
             R"(","kind":"pump","size":1})";
  pumps += "]";
  ai3DScene s =
      ai3DObjects(ParseArray(pumps),
                  ParseArray(R"([{"from":"p1","to":" P6 "},{"from":"P1","to":"nowhere"},)"
                             R"({"from":"p2","to":"p3","color":"supply","flow_tag":"m.f"}])"));
  // A pump of size 1 takes 1.7 and the gap is 1.8, so the middles lie 3.5 apart, starting from
  // 0.85. The sixth is back at 0.85, one row on.
  const double xs[] = {0.85, 4.35, 7.85, 11.35, 14.85, 0.85};
  for (int i = 0; i < 6; ++i) {
    const json::array& p = s.objects[i].at("position").as_array();
    EXPECT_DOUBLE_EQ(p[0].as_double(), xs[i]) << i;
    EXPECT_DOUBLE_EQ(p[2].as_double(), i < 5 ? 0 : 4.2) << i;
  }
  ASSERT_EQ(s.objects.size(), 8u);
  EXPECT_EQ(s.pipes, 2u);
  EXPECT_EQ(s.missing, (std::vector<std::string>{"nowhere"}));
  // The crossing lies at 4.2 + 0.6 + 0.85 = 5.65, and the ends start 0.3 out from the pumps. Both
  // pumps share x 0.85, so the two middle points fall together.
  EXPECT_EQ(core::ToJSON(s.objects[6].at("points")),
            "[[0.85,0.45,0.3],[0.85,0.45,5.65],[0.85,0.45,5.65],[0.85,0.45,4.5]]");
  // The name keeps the pipe ends as sent, spaces included, though the lookup trims them.
  EXPECT_EQ(s.objects[6].at("name"), "Pipe p1 \u2192  P6 ");
  // The third pipe keeps its id and its lane from its place in the input.
  EXPECT_EQ(s.objects[7].at("id"), "p3");
  EXPECT_DOUBLE_EQ(s.objects[7].at("points").as_array()[1].as_array()[2].as_double(), 2.15);
  EXPECT_EQ(s.objects[7].at("color"), "#1c7ed6");
  const json::array& flow = s.objects[7].at("dynamics").as_array();
  ASSERT_EQ(flow.size(), 1u);
  EXPECT_EQ(core::ToJSON(flow[0].at("states")),
            R"([{"when":"1","color":"#1c7ed6"},{"when":"0","color":"#8a96a3"}])");
  EXPECT_EQ(flow[0].at("levels").as_array()[0].at("from").as_double(), 1e-9);
  EXPECT_TRUE(s.objects[6].at("dynamics").as_array().empty());
}

TEST(AI3D, KindsAndRules) {
  ai3DScene s = ai3DObjects(
      ParseArray(
          R"([{"name":"","kind":"robot","size":80},{"name":"T","kind":"htank","size":50},)"
          R"({"name":"C","kind":" Chiller ","status_tag":"m.run","alarm_tag":"m.al"},)"
          R"({"name":"V","kind":"valve","status_tag":"m.v","level_tag":"m.l","unit":"%",)"
          R"("values":[{"label":"State","tag":"m.s","words":{"1":"RUN","0":"TRIP"}},{"label":"none"}]}])"),
      {});
  // robot is not a known kind and 80 is over the limit of 50, so the first piece becomes a box
  // with the default size 1.
  const json::object& box = s.objects[0].as_object();
  EXPECT_EQ(box.at("name"), "Box");
  EXPECT_EQ(box.at("kind"), "box");
  EXPECT_EQ(box.at("color"), "#9aa5b1");
  EXPECT_EQ(core::ToJSON(box.at("size")), R"({"w":1,"h":1,"d":1})");
  EXPECT_EQ(box.at("position").as_array()[1].as_double(), 0.5);
  EXPECT_EQ(s.objects[1].at("kind"), "hTank");
  // 50 is the largest size taken as sent; the width is 2.5 × 50.
  EXPECT_EQ(core::ToJSON(s.objects[1].at("size")), R"({"w":125,"h":50})");
  const json::array& chiller = s.objects[2].at("dynamics").as_array();
  // Three rules from the status tag, then three from the alarm tag, which is why index 3 carries
  // m.al.
  ASSERT_EQ(chiller.size(), 6u);
  EXPECT_EQ(chiller[0].at("type"), "spin");
  EXPECT_EQ(chiller[1].at("states").as_array()[1].at("color"), "#e03131");
  EXPECT_EQ(chiller[3].at("binding").at("tag"), "m.al");
  EXPECT_EQ(chiller[4].at("type"), "blink");
  const json::object& valve = s.objects[3].as_object();
  EXPECT_EQ(valve.at("dynamics").as_array()[0].at("type"), "spin");
  EXPECT_EQ(core::ToJSON(valve.at("dynamics").as_array()[3]),
            R"({"type":"level","binding":{"kind":"tag","tag":"m.l"},"inMin":0,"inMax":100})");
  EXPECT_EQ(core::ToJSON(valve.at("value")), R"({"kind":"tag","tag":"m.l"})");
  EXPECT_EQ(valve.at("unit"), "%");
  // The words come back in number order, 0 before 1, though they were sent the other way round.
  // The entry without a tag gives no row.
  EXPECT_EQ(core::ToJSON(valve.at("rows")),
            R"([{"label":"State","binding":{"kind":"tag","tag":"m.s"},"decimals":1,)"
            R"("words":[{"when":"0","text":"TRIP"},{"when":"1","text":"RUN"}]}])");
  EXPECT_EQ(valve.at("leader").as_double(), 1.2);
}

TEST(AI3D, PipeColours) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{" Hot ", "#e03131"},    {"return", "#e03131"}, {"CHILLED", "#1c7ed6"},
               {"supply", "#1c7ed6"},   {"", "#8a96a3"},       {"grey", "#8a96a3"},
               {" #123456", " #123456"}};
  for (const auto& c : cases) EXPECT_EQ(pipeColour(c.in), c.out) << c.in;
  // Halves round away from zero on both sides, and 1.23449 drops to 1.234.
  EXPECT_EQ(core::ToJSON(vec(0.0005, -0.0005, 1.23449)), "[0.001,-0.001,1.234]");
}

}  // namespace
}  // namespace kel::api
