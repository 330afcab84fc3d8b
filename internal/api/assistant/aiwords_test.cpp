// The words of screen changes, the tool answer form and the history summary: pure text
// functions, no server.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/testing/json.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;

// Checks the exact wording of the screen-change phrases, then the helpers that write tool answers,
// read input fields and condense tag history. Most tests parse small JSON literals through obj or
// ParseArray and compare whole strings, so a changed word, separator or quote mark in the code
// needs the same change here. obj dereferences the parse result without a check and therefore
// suits only literals that are valid JSON objects.
json::object obj(std::string_view s) { return core::ParseJSON(s)->as_object(); }
using kel::testing::ParseArray;

// Repeats a whole piece, which the std::string fill constructor cannot do for a two-byte character
// such as é.
std::string rep(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// Runs of white space, no-break and em spaces included, shrink to one space and vanish at the
// ends. Up to 32 characters stay whole; longer names keep 31 and an ellipsis, so the result is
// again 32 characters. Thirty-two é take 64 bytes and are still not cut.
TEST(AIWords, QuoteName) {
  struct {
    std::string in, want;
  } cases[] = {
      {"  Line \t  speed \n", "“Line speed”"},
      {"", "“”"},
      {" \u00a0\u2003 ", "“”"},
      {"Line\u2003\u00a0speed", "“Line speed”"},
      {std::string(32, 'a'), "“" + std::string(32, 'a') + "”"},
      {std::string(40, 'b'), "“" + std::string(31, 'b') + "…”"},
      // Characters, not bytes, are counted.
      {rep("é", 33), "“" + rep("é", 31) + "…”"},
      {rep("é", 32), "“" + rep("é", 32) + "”"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteName(c.in), c.want) << c.in;
}

// Covers the table word, the fallback to the lower-cased last part of the type, and the order in
// which props replace a blank name. A missing type, a type that is a number and a type ending in a
// dot all end as "component".
TEST(AIWords, CompLabel) {
  struct {
    std::string comp, want;
  } cases[] = {
      {R"({"type":"basic.text"})", "text"},
      {R"({"type":"basic.text","name":"  ","props":{"title":"Boiler"}})", "text “Boiler”"},
      {R"({"type":"basic.text","props":{"label":" ","text":"Hi","title":"T"}})", "text “Hi”"},
      {R"({"type":"data.xyChart"})", "xychart"},
      {R"({"type":"process.pump","name":"P1"})", "pump “P1”"},
      {R"({"type":"control.numericEntry"})", "numericentry"},
      {R"({"type":"display.machineStatus","name":"Press"})", "machine status “Press”"},
      {R"({})", "component"},
      {R"({"type":7})", "component"},
      {R"({"type":"x."})", "component"},
  };
  for (const auto& c : cases) EXPECT_EQ(compLabel(obj(c.comp)), c.want) << c.comp;
}

// The expected words are alphabetical, not in key order. The unknown top-level key foo adds
// nothing, while the unknown style key shadow adds "look".
TEST(AIWords, ChangeWords) {
  struct {
    std::string changes, want;
  } cases[] = {
      {R"({"x":1,"foo":2,"props":{"fontSize":3,"fillColor":"red","decimals":1}})",
       ": colour, font, number format, position"},
      {R"({"props":{"fill":"#f00"}})", ": colour"},
      {R"({"props":"red"})", ""},
      {R"({})", ""},
      {R"({"w":1,"h":2,"z":3,"name":"n","bindings":{},"dynamics":[]})",
       ": animation, name, order, size, tag"},
      {R"({"style":{"Stroke":1,"min":0,"assetId":"a","pens":[],"shadow":1,"label":"x"}})",
       ": colour, look, pens, picture, range, text"},
  };
  for (const auto& c : cases) {
    json::object o = obj(c.changes);
    EXPECT_EQ(changeWords(&o), c.want) << c.changes;
  }
  // A null pointer is a valid argument and means that no changes were given.
  EXPECT_EQ(changeWords(nullptr), "");
}

TEST(AIWords, AddedAndBuilt) {
  EXPECT_EQ(addedWords(ParseArray(R"([{"type":"display.gauge","name":"Pressure"}])")),
            "Added gauge “Pressure”");
  // None of the six entries has a known type, so they share the one word "component", while the
  // count still includes the entries that are not objects.
  EXPECT_EQ(
      addedWords(ParseArray(R"([{"type":"a.a"},{"type":"b.b"},{"type":"c"},{},1,{"type":2}])")),
      "Added 6 components (component)");
  // Five different known types: the fifth, tank, is counted but left out of the list.
  EXPECT_EQ(addedWords(ParseArray(R"([{"type":"display.value"},{"type":"display.gauge"},)"
                                  R"({"type":"display.lamp"},{"type":"display.bar"},)"
                                  R"({"type":"display.tank"}])")),
            "Added 5 components (value, gauge, lamp, bar)");
  EXPECT_EQ(addedWords(ParseArray(R"([7])")), "Added 1 components (component)");

  EXPECT_EQ(builtWords(0, 0, 0, false), "Built the screen");
  // A negative count is treated like zero, and two parts are joined by "and" without a comma.
  EXPECT_EQ(builtWords(1, 0, -1, true), "Built 1 KPI tile and the alarm table");
  EXPECT_EQ(builtWords(0, 2, 0, false), "Built 2 equipment cards");
  EXPECT_EQ(builtWords(4, 6, 2, true),
            "Built 4 KPI tiles, 6 equipment cards, 2 trends and the alarm table");
  EXPECT_EQ(builtWords(0, 1, 1, false), "Built 1 equipment card and 1 trend");
}

TEST(AIAnswers, JSONTextAndInputs) {
  // Keys in byte order, HTML characters escaped, numbers short.
  EXPECT_EQ(jsonText(*core::ParseJSON(R"({"b":1,"B":[{"z":40.0,"a":"<&>"}],"a":null})")),
            R"({"B":[{"a":"\u003c\u0026\u003e","z":40}],"a":null,"b":1})");
  // The written text is 50,002 bytes with its quotes, so it is cut at 40,000 and the marker is
  // added on top of that limit.
  std::string big = "\"" + std::string(50000, 'x') + "\"";
  std::string cut = jsonText(*core::ParseJSON(big));
  EXPECT_EQ(cut.size(), 40000u + std::string("…(cut)").size());
  EXPECT_TRUE(cut.ends_with("…(cut)"));
  // Exactly 40,000 bytes is still within the limit and passes unchanged.
  EXPECT_EQ(jsonText(std::string(40000, 'y')), std::string(40000, 'y'));

  json::object in = obj(R"({"t":"  x ","n":12.9,"m":-3.7,"s":"5","b":true})");
  EXPECT_EQ(inTrimmed(in, "t"), "x");
  EXPECT_EQ(inText(in, "n"), "");
  EXPECT_EQ(inWhole(in, "n"), 12);
  // Truncation goes toward zero: -3.7 gives -3, where rounding down would give -4.
  EXPECT_EQ(inWhole(in, "m"), -3);
  // A number written as a JSON string is not converted.
  EXPECT_EQ(inWhole(in, "s"), std::nullopt);
  EXPECT_EQ(inWhole(in, "missing"), std::nullopt);

  // A double with a whole value is written without a decimal part.
  EXPECT_EQ(plainValue(json::value(42.0)), "42");
  EXPECT_EQ(plainValue(json::value(0.1)), "0.1");
  EXPECT_EQ(plainValue(json::value("on")), "on");
  EXPECT_EQ(plainValue(json::value(true)), "true");
}

TEST(AIAnswers, SummarizeHistory) {
  std::string pts;
  // Thirteen points with values 0, 10 and so on up to 120; they add up to 780, which makes the
  // average 60.
  for (int i = 0; i < 13; ++i) pts += (i ? "," : "") + fmt::format(R"(["t{}",{}])", i, i * 10);
  auto o = obj(summarizeHistory(R"({"tagId":1,"points":[)" + pts + "]}"));
  EXPECT_EQ(o["points"].as_int64(), 13);
  // Seven samples of thirteen points means every second one: t0, t2 and on to t12.
  ASSERT_EQ(o["samples"].as_array().size(), 7u);
  EXPECT_EQ(core::ToJSON(o["samples"].as_array()[1]), R"(["t2",20])");
  EXPECT_EQ(core::ToJSON(o["samples"].as_array()[6]), R"(["t12",120])");
  EXPECT_EQ(core::ToJSON(o["last"]), R"(["t12",120])");
  EXPECT_EQ(o["min"].to_number<double>(), 0);
  EXPECT_EQ(o["max"].to_number<double>(), 120);
  EXPECT_EQ(o["avg"].to_number<double>(), 60);

  std::string hundred;
  // A hundred points must come down to twelve samples, so the step grows with the number of
  // points.
  for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + fmt::format(R"([{},1])", i);
  EXPECT_EQ(obj(summarizeHistory(R"({"points":[)" + hundred + "]}"))["samples"].as_array().size(),
            12u);

  // Texts, booleans and null give no number range, so min, max and avg must be absent rather than
  // 0, yet the points still appear as samples.
  auto texts = obj(summarizeHistory(R"({"points":[["a","on"],["b",true],["c",null]]})"));
  EXPECT_FALSE(texts.contains("min") || texts.contains("max") || texts.contains("avg"));
  EXPECT_EQ(texts["samples"].as_array().size(), 3u);

  // An empty list, a missing or null list and a body that is not JSON all give the same sentence.
  for (std::string_view body : {R"({"points":[]})", "{}", "not json", R"({"points":null})"})
    EXPECT_EQ(summarizeHistory(body),
              "No logged values in that time (the tag may not be stored in a data table).")
        << body;
}

}  // namespace
}  // namespace kel::api
