// The builder kit without a server: geometry, the tidy pass, the style and trend
// clean-ups, the text helpers and the page-rule check.
#include "internal/api/assistant/aitidy.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <random>
#include <set>

#include "internal/api/inner.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;

// Checks the builder kit on small JSON documents, mostly through tables of input and expected
// result. Each case parses its own document, because canvasOf, tidy, cleanStyle and fixTrend
// change the tree they are given, and the tests then read that same tree back. Placement is
// covered twice: by hand-worked cases, and by random pages on which tidy must agree with
// placedPlainly, a slower second form of the same rule. A change to the placement rule therefore
// has to be made in both places.
json::object parse(std::string_view s) {
  auto v = core::ParseJSON(s);
  // Does not stop the test: a text that fails to parse is reported here, and the checks go on with
  // an empty object.
  EXPECT_TRUE(v) << s;
  return v && v->is_object() ? v->as_object() : json::object();
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  // The separator depends on out being non-empty, so an empty list gives "", which is how a case
  // expects no notes.
  for (const auto& s : v) out += (out.empty() ? "" : " | ") + s;
  return out;
}

TEST(AITidy, Geometry) {
  EXPECT_EQ(snap(188, 8), 192);
  // A half rounds away from zero: -4 ÷ 8 is -0.5, which becomes -1 and so -8.
  EXPECT_EQ(snap(-4, 8), -8);
  EXPECT_EQ(snap(3.9, 8), 0);
  box a{0, 0, 10, 10};
  EXPECT_FALSE(a.overlaps({10, 0, 5, 5}));  // touching only
  EXPECT_TRUE(a.overlaps({9, 9, 5, 5}));
  EXPECT_TRUE((box{2, 2, 8, 8}).inside(a));
  // 2 + 9 is 11, one past the right edge at 10.
  EXPECT_FALSE((box{2, 2, 9, 8}).inside(a));

  // Cover a missing canvas, one of the wrong kind, usable sizes, and zero, negative and text
  // members that fall back to the defaults. The last width fits only in uint64 and must still be
  // read as a number.
  struct {
    const char* doc;
    double w, h, g;
  } cases[] = {
      {R"({})", 1600, 900, 8},
      {R"({"canvas":"wide"})", 1600, 900, 8},
      {R"({"canvas":{"width":1280,"height":720.5,"grid":10}})", 1280, 720.5, 10},
      {R"({"canvas":{"width":0,"height":-3,"grid":"8"}})", 1600, 900, 8},
      {R"({"canvas":{"width":18446744073709551615}})", 18446744073709551615.0, 900, 8},
  };
  for (const auto& c : cases) {
    json::object d = parse(c.doc);
    aiCanvas cv = canvasOf(d);
    EXPECT_EQ(cv.w, c.w) << c.doc;
    EXPECT_EQ(cv.h, c.h) << c.doc;
    EXPECT_EQ(cv.grid, c.g) << c.doc;
    // The object handed back is the document's own.
    (*cv.obj)["grid"] = 4;
    // A second canvasOf sees the 4 only if obj pointed into d, also in the cases where the canvas
    // had just been made.
    EXPECT_EQ(canvasOf(d).grid, 4) << c.doc;
  }
  json::object c = parse(R"({"x":"1","y":2.5,"w":-3,"id":7})");
  box b = boxOf(c);
  EXPECT_EQ(b.x, 0);
  EXPECT_EQ(b.y, 2.5);
  // boxOf passes a negative size on as it is; raising it to a grid step is left to tidy.
  EXPECT_EQ(b.w, -3);
  EXPECT_EQ(b.h, 0);
  EXPECT_EQ(idText(c), "7");
  EXPECT_EQ(idText(parse(R"({"id":1.5})")), "1.5");
  EXPECT_EQ(idText(parse(R"({"id":null})")), "");
}

// One tidy case: the document, the added ids, the boxes afterwards ("id x y w h"), the
// canvas height and the notes.
TEST(AITidy, Tidy) {
  // The numbers follow the grid of 8. In the first case the old box ends at 180, so the new one
  // goes to 188 and snaps to 192. The label's width of 100 is 12.5 steps and becomes 104. A width
  // of 2000 becomes 1600 - 16 = 1584, which pulls x from 32 back to 16. The low box ends at 950,
  // and 950 + 16 rounds up to 968 for both canvas and background.
  struct {
    const char* name;
    const char* doc;
    // Ids as text, so a component whose id is the number 3 is named here as "3".
    std::set<std::string> added;
    std::vector<std::string> boxes;
    double height;
    std::string notes;
  } cases[] = {
      {"moved below an old one",
       R"({"components":[{"id":"old","x":0,"y":80,"w":200,"h":100},
           {"id":"n","x":160,"y":100,"w":120,"h":40}]})",
       {"n"},
       {"old 0 80 200 100", "n 160 192 120 40"},
       900,
       "n moved down to y=192 so it does not cover other components"},
      {"pulled left to fit",
       R"({"components":[{"id":"n","x":1500,"y":0,"w":200,"h":40}]})",
       {"n"},
       {"n 1400 0 200 40"},
       900,
       ""},
      {"wider than the canvas",
       R"({"components":[{"id":"n","x":30,"y":0,"w":2000,"h":1}]})",
       {"n"},
       {"n 16 0 1584 8"},
       900,
       ""},
      {"grown with its background",
       R"({"canvas":{"width":1600,"height":900,"grid":8},"components":[
           {"id":"bg","x":0,"y":0,"w":1600,"h":900},{"id":"low","x":0,"y":900,"w":10,"h":50}]})",
       {},
       {"bg 0 0 1600 968", "low 0 900 10 50"},
       968,
       "the screen grew to 968px high to hold everything"},
      {"inside a panel stays, a panel over others stays",
       R"({"components":[{"id":"panel","x":0,"y":0,"w":400,"h":400},
           {"id":"label","x":16,"y":16,"w":100,"h":24},
           {"id":"small","x":600,"y":600,"w":16,"h":16},
           {"id":"big","x":560,"y":560,"w":200,"h":200}]})",
       {"label", "big"},
       {"panel 0 0 400 400", "label 16 16 104 24", "small 600 600 16 16", "big 560 560 200 200"},
       900,
       ""},
      {"the later new one moves below the earlier",
       R"({"components":[{"id":"a","x":0,"y":0,"w":96,"h":96},
           {"id":"b","x":48,"y":48,"w":96,"h":96}]})",
       {"a", "b"},
       {"a 0 0 96 96", "b 48 104 96 96"},
       900,
       "b moved down to y=104 so it does not cover other components"},
      {"number ids and objects only",
       R"({"components":[5,{"id":3,"x":-20,"y":-1,"w":0,"h":0}]})",
       {"3"},
       {"3 0 0 8 8"},
       900,
       ""},
  };
  for (const auto& c : cases) {
    json::object d = parse(c.doc);
    std::vector<std::string> notes = tidy(d, c.added);
    EXPECT_EQ(joined(notes), c.notes) << c.name;
    std::vector<std::string> got;
    for (const json::value& v : d["components"].as_array()) {
      // Entries that are not objects are left in the array by tidy and have no box to compare.
      if (!v.is_object()) continue;
      box b = boxOf(v.as_object());
      got.push_back(fmt::format("{} {} {} {} {}", idText(v.as_object()), b.x, b.y, b.w, b.h));
    }
    EXPECT_EQ(got, c.boxes) << c.name;
    // Where nothing grew, the document may hold no height at all and the default of 900 is read.
    EXPECT_EQ(canvasOf(d).h, c.height) << c.name;
  }
}

// The placement rule written as plainly as it reads, every box looked up from the page
// for every pair: tidy, which reads each box once, must place everything the same way.
std::vector<box> placedPlainly(json::object doc, const std::set<std::string>& added) {
  // doc is a copy, so the caller can hand the same untouched page to tidy afterwards. The canvas
  // is asked for before cs is bound, because adding it could move the components.
  const aiCanvas cv = canvasOf(doc);
  json::array& cs = doc["components"].as_array();
  auto isNew = [&](size_t m) { return added.count(idText(cs[m].as_object())) > 0; };
  for (size_t j = 0; j < cs.size(); ++j) {
    if (!isNew(j)) continue;
    box b = boxOf(cs[j].as_object());
    b.w = std::max(cv.grid, snap(b.w, cv.grid));
    b.h = std::max(cv.grid, snap(b.h, cv.grid));
    if (b.w > cv.w) b.w = snap(cv.w - 2 * cv.grid, cv.grid);
    b.x = std::max(0.0, snap(b.x, cv.grid));
    b.y = std::max(0.0, snap(b.y, cv.grid));
    if (b.x + b.w > cv.w) b.x = std::max(0.0, snap(cv.w - b.w, cv.grid));
    // The same limit as kPasses in the kit; with another number the two could part on a page that
    // reaches it.
    for (int pass = 0; pass < 500; ++pass) {
      bool moved = false;
      for (size_t m = 0; m < cs.size(); ++m) {
        // Visits the others in the same order as tidy: those before j, then the later old ones.
        // The order matters because b.y changes during the sweep.
        if (m == j || (isNew(m) && m > j)) continue;
        // Read afresh from the page, so a component placed earlier is seen where it was written
        // back below.
        const box o = boxOf(cs[m].as_object());
        if (b.overlaps(o) && !b.inside(o) && !o.inside(b)) {
          // Starts from the obstacle's lower edge, not from b's own, so one move is enough to get
          // past it.
          b.y = snap(o.y + o.h + cv.grid, cv.grid);
          moved = true;
        }
      }
      if (!moved) break;
    }
    json::object& c = cs[j].as_object();
    c["x"] = b.x;
    c["y"] = b.y;
    c["w"] = b.w;
    c["h"] = b.h;
  }
  std::vector<box> out;
  for (const json::value& v : cs) out.push_back(boxOf(v.as_object()));
  return out;
}

TEST(AITidy, TidyPlacesAsThePlainRule) {
  // A fixed seed makes a failing round come up again on the next run with the same standard
  // library.
  std::mt19937 rnd(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rnd); };
  for (int round = 0; round < 200; ++round) {
    json::array cs;
    std::set<std::string> added;
    const int count = pick(1, 60);
    for (int i = 0; i < count; ++i) {
      // Crowded pages with ids of every kind: texts that share their starts, numbers.
      json::object c{
          {"x", pick(-50, 1700)}, {"y", pick(-20, 900)}, {"w", pick(0, 700)}, {"h", pick(0, 300)}};
      // About one id in five is a number, which goes through idText; the others share the start
      // "c_", so only their ends tell them apart.
      if (pick(0, 4) == 0)
        c["id"] = i;
      else
        c["id"] = "c_" + std::to_string(i);
      // About a third of the components are new, which mixes old and new ones throughout the
      // array.
      if (pick(0, 2) == 0) added.insert(idText(c));
      cs.push_back(std::move(c));
    }
    // An added id that no component carries must change nothing.
    if (pick(0, 3) == 0) added.insert("not_on_the_page");
    json::object doc{{"canvas", json::object{{"width", 1600}, {"height", 900}, {"grid", 8}}},
                     {"components", std::move(cs)}};
    // Worked out first, since tidy rewrites doc in place. The plain rule leaves out the stretching
    // of backgrounds; the widths here stay at 704 or less on a canvas of 1600, so no component is
    // ever stretched.
    const std::vector<box> want = placedPlainly(doc, added);
    tidy(doc, added);
    const json::array& got = doc["components"].as_array();
    ASSERT_EQ(got.size(), want.size());
    for (size_t m = 0; m < got.size(); ++m) {
      const box b = boxOf(got[m].as_object());
      // Exact comparison is fair: all inputs are whole numbers and the grid is 8, so no rounding
      // error arises.
      EXPECT_TRUE(b.x == want[m].x && b.y == want[m].y && b.w == want[m].w && b.h == want[m].h)
          << "round " << round << " component " << m << ": " << b.x << " " << b.y << " " << b.w
          << " " << b.h << ", plainly " << want[m].x << " " << want[m].y << " " << want[m].w << " "
          << want[m].h;
    }
  }
}

// Only "b" is named, so "a" keeps its unknown style key and gets no box. In "b" the sweep empties
// the style and the member goes too; its missing sizes read as 0 and are raised to one grid step
// of 8.
TEST(AITidy, TidyCleansOnlyNew) {
  json::object d = parse(
      R"({"components":[{"id":"a","style":{"padding":1}},{"id":"b","style":{"padding":1}}]})");
  tidy(d, {"b"});
  EXPECT_EQ(core::ToJSON(d["components"]),
            R"([{"id":"a","style":{"padding":1}},{"id":"b","x":0,"y":0,"w":8,"h":8}])");
  // tidy made the canvas object, but the lowest edge is 8, far below the default 900, so no height
  // is written.
  EXPECT_FALSE(d["canvas"].as_object().contains("height"));  // the canvas never shrinks
}

TEST(AITidy, CleanStyle) {
  // Among the cases: textColor wins over its alias color, 550 falls to 500, a style left empty
  // disappears, and an align that is not a text stays. A style that is not an object is not
  // touched.
  struct {
    const char* in;
    const char* out;  // the component afterwards
  } cases[] = {
      {R"({"style":{"color":"#fff","textColor":"#000","fontWeight":550,"padding":4}})",
       R"({"style":{"textColor":"#000","fontWeight":500}})"},
      {R"({"style":{"fontWeight":"bold"}})", R"({})"},
      {R"({"style":{"borderRadius":4,"textAlign":"center","color":"red"}})",
       R"({"style":{"radius":4,"align":"center","textColor":"red"}})"},
      {R"({"style":{"fontWeight":600.5,"align":"justify"}})", R"({"style":{"fontWeight":600}})"},
      {R"({"style":{"fontWeight":12,"align":3}})", R"({"style":{"fontWeight":400,"align":3}})"},
      {R"({"style":"red"})", R"({"style":"red"})"},
      {R"({"id":"x"})", R"({"id":"x"})"},
  };
  for (const auto& c : cases) {
    json::object o = parse(c.in);
    cleanStyle(o);
    // Compared as values, since equality of JSON objects ignores the order of members and erasing
    // may change it.
    EXPECT_EQ(json::value(o), json::parse(c.out)) << c.in;
  }
}

TEST(AITidy, FixTrend) {
  // The minutes sit on both sides of the limits: 60 and 61, 480 and 481. In the second case six
  // numbers come before the only pen object, so it has index 6 and 6 % 6 gives the first colour;
  // its own binding is kept and "tag" goes. Minutes given as text, and other component types, stay
  // unchanged.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"type":"data.trend","props":{"pens":[{"color":"#000"},{},{"tag":"m.a"}]}})",
       R"({"type":"data.trend","props":{"pens":[{"color":"#000","label":"Pen 1","axis":"left"},)"
       R"({"label":"Pen 2","color":"#F2994A","axis":"left"},)"
       R"({"binding":{"kind":"tag","tag":"m.a"},"label":"Pen 3","color":"#27AE60","axis":"left"}]}})"},
      {R"({"type":"data.trend","props":{"pens":[1,2,3,4,5,6,{"axis":"right2","binding":{},"tag":"a","label":"L"}]}})",
       R"({"type":"data.trend","props":{"pens":[1,2,3,4,5,6,{"axis":"right2","binding":{},"label":"L","color":"#2F80ED"}]}})"},
      {R"({"type":"data.trend","props":{"minutes":60}})",
       R"({"type":"data.trend","props":{"range":"1h"}})"},
      {R"({"type":"data.trend","props":{"minutes":61}})",
       R"({"type":"data.trend","props":{"range":"8h"}})"},
      {R"({"type":"data.trend","props":{"minutes":480}})",
       R"({"type":"data.trend","props":{"range":"8h"}})"},
      {R"({"type":"data.trend","props":{"minutes":481}})",
       R"({"type":"data.trend","props":{"range":"24h"}})"},
      {R"({"type":"data.trend","props":{"minutes":0,"range":"1h"}})",
       R"({"type":"data.trend","props":{"range":"15m"}})"},
      {R"({"type":"data.trend","props":{"minutes":"5"}})",
       R"({"type":"data.trend","props":{"minutes":"5"}})"},
      {R"({"type":"data.value","props":{"minutes":5}})",
       R"({"type":"data.value","props":{"minutes":5}})"},
  };
  for (const auto& c : cases) {
    json::object o = parse(c.in);
    fixTrend(o);
    // Compared as text, so the order in which fixTrend adds members is part of what is checked.
    EXPECT_EQ(core::ToJSON(o), c.out) << c.in;
  }
}

TEST(AITidy, Texts) {
  EXPECT_EQ(capitalise("  pump "), "Pump");
  EXPECT_EQ(capitalise("\u00e9tage"), "\u00c9tage");
  EXPECT_EQ(capitalise(" \t"), "");
  EXPECT_EQ(words("Centrifugal Pump, 3-stage"),
            (std::vector<std::string>{"centrifugal", "pump", "3", "stage"}));
  // The underscore separates words, and the umlaut is lower-cased as a letter, not dropped.
  EXPECT_EQ(words("K\u00dcHLER_2"), (std::vector<std::string>{"k\u00fchler", "2"}));
  EXPECT_TRUE(words(" -- ").empty());
  EXPECT_EQ(idWords("K\u00fchlwasserpumpe 1"), (std::vector<std::string>{"kuhlwasserpumpe", "1"}));
  // Cyrillic letters come out in Latin ones; without the transliteration step nothing would remain
  // of this name.
  EXPECT_EQ(idWords("\u041d\u0430\u0441\u043e\u0441"), (std::vector<std::string>{"nasos"}));
  EXPECT_EQ(quoteName("  a   b "), "\u201Ca b\u201D");

  EXPECT_EQ(apiErrDetail(404, ""), "Not Found");
  // Names in mixed case check the look-up that ignores case, and five details check the stop after
  // three.
  const std::string five = R"({"Error":{"message":"Check","DETAILS":[{"Field":"a","message":"A"},)"
                           R"({"field":"b","message":"B"},{"field":"c","message":"C"},)"
                           R"({"field":"d","message":"D"},{"field":"e","message":"E"}]}})";
  EXPECT_EQ(apiErrDetail(422, five), apiErr(422, five) + "; a: A; b: B; c: C");
  // details is a text and not an array, so nothing is added to the message.
  EXPECT_EQ(apiErrDetail(422, R"({"error":{"message":"Check","details":"x"}})"), "Check");
}

TEST(AITidy, PageProblems) {
  json::object ok = parse(R"({"schemaVersion":1,"components":[]})");
  // Twelve components with a size of the wrong kind each: eight problems, then "…".
  json::array cs;
  for (int i = 0; i < 12; ++i)
    cs.push_back(json::object{{"id", "c" + std::to_string(i)},
                              {"type", "basic.rect"},
                              {"x", "left"},
                              {"y", 0},
                              {"w", 10},
                              {"h", 10}});
  json::object bad = ok;
  bad["components"] = cs;
  std::vector<std::string> p = pageProblems(bad);
  // Eight findings and the closing mark.
  ASSERT_EQ(p.size(), 9u) << joined(p);
  EXPECT_EQ(p.back(), "…");
  // rfind from position 0 can match only at the very start, so this tests for a leading slash.
  EXPECT_EQ(p.front().rfind("/", 0), 0u) << p.front();  // "path: message"
}

}  // namespace
}  // namespace kel::api
