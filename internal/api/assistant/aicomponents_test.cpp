// The component finder over the carried catalogue: what the file holds, how it is read
// (descriptor texts kept as written) and what a query answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;

ai::ToolCall finderCall(std::string input) { return {"f1", "find_components", std::move(input)}; }

const aiComponent& componentOf(std::string_view type) {
  for (const aiComponent& c : aiComponents())
    if (c.type == type) return c;
  static const aiComponent none;
  ADD_FAILURE() << "no component " << type;
  return none;
}

json::object parsedObject(std::string_view text) {
  auto v = core::ParseJSON(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::object{};
}

// The described entries of an answer: the types of its head lines, in order.
std::vector<std::string> described(const std::string& answer) {
  std::vector<std::string> types;
  std::istringstream in(answer);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(" \u2014 type ");
    if (at == std::string::npos || line.starts_with(" ")) continue;
    const size_t from = at + std::string(" \u2014 type ").size();
    types.push_back(line.substr(from, line.find(' ', from) - from));
  }
  return types;
}

TEST(AIComponents, CatalogueGroupsAndTellingEntries) {
  const auto& all = aiComponents();
  ASSERT_EQ(all.size(), 117u);
  // The groups in palette order, each once, with their sizes.
  std::vector<std::pair<std::string, int>> groups;
  for (const aiComponent& c : all) {
    if (groups.empty() || groups.back().first != c.group) groups.push_back({c.group, 0});
    ++groups.back().second;
  }
  EXPECT_EQ(groups, (std::vector<std::pair<std::string, int>>{{"Shapes and media", 9},
                                                              {"Values", 26},
                                                              {"Controls", 11},
                                                              {"Data", 24},
                                                              {"3D", 1},
                                                              {"Process symbols", 16},
                                                              {"Containers and navigation", 7},
                                                              {"Header and sidebar parts", 23}}));
  EXPECT_EQ(all.front().type, "basic.rect");
  EXPECT_EQ(all.back().type, "frame.admin");

  // Every descriptor text is a whole JSON object with the members a setting needs, and
  // the texts kept are those of the file (the same as a full parse of it gives).
  size_t settings = 0;
  for (const aiComponent& c : all) {
    EXPECT_GT(c.w, 0) << c.type;
    EXPECT_LE(c.bindings.size(), 3u) << c.type;
    std::set<std::string> keys;
    for (std::string_view s : c.settings) {
      json::object o = parsedObject(s);
      for (const char* k : {"key", "label", "kind", "section"})
        EXPECT_TRUE(o.contains(k) && o.at(k).is_string()) << c.type << " " << s;
      EXPECT_TRUE(keys.insert(std::string(o.at("key").as_string())).second)
          << c.type << " has " << o.at("key") << " twice";
      EXPECT_TRUE(s.starts_with("{") && s.ends_with("}")) << s;
      // Answers cut a setting after 400 bytes; the carried ones are all seen whole.
      EXPECT_LE(s.size(), 400u) << c.type << " " << o.at("key");
      ++settings;
    }
    for (std::string_view b : c.bindings) EXPECT_TRUE(parsedObject(b).contains("key")) << c.type;
  }
  EXPECT_GT(settings, 250u);

  const aiComponent& value = componentOf("display.value");
  EXPECT_EQ(value.label, "Value");
  EXPECT_EQ(value.w, 140);
  EXPECT_EQ(value.h, 40);
  EXPECT_EQ(value.defaults,
            R"({"color":"","decimals":1,"prefix":"","showUnit":true,"stateText":[],"suffix":"",)"
            R"("thousands":true,"unit":"","unitFollowsValue":true,"unitFontSize":null})");
  ASSERT_EQ(value.settings.size(), 12u);
  std::map<std::string, json::object> byKey;
  for (std::string_view s : value.settings) {
    json::object o = parsedObject(s);
    byKey[std::string(o.at("key").as_string())] = o;
  }
  EXPECT_EQ(byKey["label"].at("kind"), "text");
  EXPECT_EQ(byKey["decimals"].at("kind"), "select");
  EXPECT_EQ(byKey["decimals"].at("choices").as_array().size(), 7u);
  EXPECT_EQ(byKey["stateText"].at("kind"), "options");
  EXPECT_EQ(core::CanonicalJSON(byKey["showTime"].at("choices")),
            R"x(["none (No time)","time (Time of the reading)","age (Age of the reading)"])x");
  ASSERT_EQ(value.bindings.size(), 1u);
  EXPECT_EQ(core::CanonicalJSON(parsedObject(value.bindings[0])),
            R"({"key":"value","label":"Value","required":true})");

  // From the toggle to the knob every control reads back the tag it writes.
  bool inControls = false;
  int controls = 0;
  for (const aiComponent& c : all) {
    if (c.type == "control.toggle") inControls = true;
    if (!inControls) continue;
    ++controls;
    ASSERT_FALSE(c.bindings.empty()) << c.type;
    json::object b = parsedObject(c.bindings[0]);
    EXPECT_EQ(b.at("key"), "value") << c.type;
    EXPECT_EQ(b.at("label"), "Read-back value") << c.type;
    EXPECT_EQ(b.if_contains("required"), &b.at("required")) << c.type;
    EXPECT_TRUE(b.at("required").as_bool() && b.at("writes").as_bool()) << c.type;
    if (c.type == "control.knob") break;
  }
  EXPECT_EQ(controls, 10);

  EXPECT_EQ(componentOf("basic.image").defaults, R"({"assetId":"","fit":"contain"})");
  const aiComponent& sym = componentOf("symbol");
  EXPECT_EQ(sym.defaults, "{}");
  EXPECT_TRUE(sym.settings.empty());
  EXPECT_TRUE(sym.bindings.empty());
  // The search text holds the setting texts as written, lower-cased.
  EXPECT_NE(value.search.find("display.value value values "), std::string::npos);
  EXPECT_NE(value.search.find("\"key\": \"statetext\""), std::string::npos);
}

TEST(AIComponents, ReadOnceWhenAskedTogether) {
  auto a = std::async(std::launch::async, [] { return &aiComponents(); });
  auto b = std::async(std::launch::async, [] { return &aiComponents(); });
  const auto* first = a.get();
  EXPECT_EQ(first, b.get());
  EXPECT_EQ(first->size(), 117u);
}

TEST(AIComponents, FindComponents) {
  aiToolset t;
  const std::string sayWhich =
      "say which component, e.g. \"xy chart\", \"data filter\" or \"date range\"";
  for (const char* input : {R"({"query":"   "})", R"({"query":5})", R"({})", "", "not json"}) {
    auto r = t.findComponents(finderCall(input));
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.err().Text(), sayWhich) << input;
  }

  struct {
    const char* query;
    std::vector<std::string> described;
  } cases[] = {
      // Both words in the name text: 8, ahead of the charts that hold one.
      {"xy chart", {"data.xyChart", "data.rangeChart", "data.compareChart", "data.snapshotChart"}},
      // The trailing s goes; the four gauges by name in catalogue order.
      {"gauges",
       {"display.gauge", "display.linearGauge", "display.simpleGauge", "display.neonGauge"}},
      {"GAUGE",
       {"display.gauge", "display.linearGauge", "display.simpleGauge", "display.neonGauge"}},
      // The name first, then the group "Process symbols" of the search text.
      {"symbol", {"symbol", "process.motor", "process.pump", "process.fan"}},
  };
  for (const auto& c : cases) {
    auto r = t.findComponents(finderCall(json::serialize(json::object{{"query", c.query}})));
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(described(*r), c.described) << c.query << "\n" << *r;
    EXPECT_TRUE(r->ends_with("Put settings in props with these keys; bindings connect tags."));
  }

  // Gauges named in setting texts only are listed after the four described.
  auto gauges = t.findComponents(finderCall(R"({"query":"gauges"})"));
  ASSERT_TRUE(gauges);
  EXPECT_NE(gauges->find("\nAlso matching: Bar (display.bar), "), std::string::npos) << *gauges;
  EXPECT_NE(gauges->find("Gauge \u2014 type display.gauge (Values), default size 200 x 200\n"
                         "  defaults: {\"max\":100,\"min\":0}\n  settings (props):\n   {\n"
                         "        \"key\": \"min\",\n"),
            std::string::npos)
      << *gauges;
  EXPECT_NE(gauges->find("  bindings:\n   {\n        \"key\": \"value\",\n"), std::string::npos);

  // No defaults, settings or bindings: the settings line alone.
  EXPECT_TRUE(t.findComponents(finderCall(R"({"query":"symbol"})"))
                  ->starts_with("Symbol \u2014 type symbol (Containers and navigation), default "
                                "size 200 x 120\n  settings (props):\nMotor \u2014 type "));

  // Many hits: four described, six more named, the rest left out.
  auto many = t.findComponents(finderCall(R"({"query":"colour"})"));
  ASSERT_TRUE(many);
  EXPECT_EQ(described(*many).size(), 4u);
  const size_t also = many->find("Also matching: ");
  ASSERT_NE(also, std::string::npos);
  const std::string line = many->substr(also, many->find('\n', also) - also);
  EXPECT_EQ(std::count(line.begin(), line.end(), '('), 6) << line;

  // A word of one letter counts for nothing: every component is listed.
  for (const char* q : {"s", "x"}) {
    auto none = t.findComponents(finderCall(json::serialize(json::object{{"query", q}})));
    ASSERT_TRUE(none);
    EXPECT_TRUE(
        none->starts_with("No match. Every component: Rectangle (basic.rect), Vector "
                          "shape (basic.path), "))
        << *none;
    EXPECT_TRUE(none->ends_with(", Administration (frame.admin)"));
    // Two labels hold parentheses of their own: Flow chart (Sankey), Live reports (dashboards).
    EXPECT_EQ(std::count(none->begin(), none->end(), '('), 117 + 2);
  }
}

}  // namespace
}  // namespace kel::api
