/*
 * Renders dashboard widgets to PDF and checks what lands on the page, from the small number
 * helpers up to whole documents. Most tests build a Widget from JSON props, run it through
 * paint(), which renders with recording switched on, and then search the recorded draw calls by
 * kind, position, text and colour. Where the recording says too little, a test samples pixels or
 * extracts text from the finished PDF instead. Positions are in mm with y growing downwards; the
 * content band starts at y 32, and one grid unit of widget height is 5 mm. The static table tests
 * at the end first check cell texts without drawing, then the painted result.
 */
#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "internal/live/live.hpp"
#include "internal/platform/pdf/pdftest.hpp"
#include "internal/reports/dashpdf.hpp"

namespace kel::reports {
namespace {

using dashboards::Widget;

// The calls of one widget's document; live values from the map when given.
std::vector<platform::pdf::DrawCall> paint(const Widget& w,
                                           std::map<int64_t, decode::Value> live = {},
                                           DashboardOptions o = {}) {
  // Replaces the zone in the caller's options too, so dates in these tests do not depend on the
  // machine's zone.
  o.Loc = date::locate_zone("UTC");
  // The caller's tabs are replaced as well; other options, such as Values and Now, pass through
  // untouched.
  o.Definition.Tabs = {dashboards::Tab{"t", "T", {w}}};
  // An empty map leaves Latest as the caller set it, by default unset. That is a different case
  // from a live source that knows nothing of the tag, which returns nullopt below.
  if (!live.empty())
    o.Latest = [live](int64_t id) -> std::optional<live::Value> {
      auto it = live.find(id);
      if (it == live.end()) return std::nullopt;
      live::Value v;
      v.TagID = id;
      v.V = it->second;
      return v;
    };
  core::Context ctx;
  dashDoc d(ctx, o, painters());
  // Recording has to be on before Render, since the calls read back afterwards are those made
  // while it was on.
  d.writer().SetRecording(true);
  auto pdf = d.Render();
  // EXPECT and not ASSERT: the fatal macros return void, which a function with a result cannot do.
  EXPECT_TRUE(pdf) << pdf.err().Text();
  // Returned by value, because the document that owns the recording ends with this function.
  return d.writer().Calls();
}

// Non-empty cell texts in drawing order, limited to minY <= y < 280, so that what the page prints
// above and below the content band stays out of the comparisons.
std::vector<std::string> texts(const std::vector<platform::pdf::DrawCall>& calls,
                               double minY = 32) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c.kind == "cell" && c.y >= minY && c.y < 280 && !c.text.empty()) out.push_back(c.text);
  return out;
}

TEST(DashValue, NumbersAndThresholds) {
  // A missing value, NaN and infinity share one placeholder, whatever the number of decimals.
  EXPECT_EQ(numText(std::nullopt, 1), "-");
  EXPECT_EQ(numText(NAN, 1), "-");
  EXPECT_EQ(numText(INFINITY, 0), "-");
  EXPECT_EQ(numText(42, 1), "42.0");
  EXPECT_EQ(numText(42, 0), "42");
  // Minus one decimals keeps the digits the value has: no rounding and no padding.
  EXPECT_EQ(numText(-0.125, -1), "-0.125");
  EXPECT_EQ(combine("avg", {1, 2, 6}), 3);
  EXPECT_EQ(combine("last", {1, 2, 6}), 6);
  EXPECT_EQ(combine("min", {4, 2, 6}), 2);
  // Counts of several tags add up, 4 + 2 + 6 = 12; the result is not the number of entries, which
  // would be 3.
  EXPECT_EQ(combine("count", {4, 2, 6}), 12);
  // With nothing to combine there is no result, rather than a sum of 0.
  EXPECT_FALSE(combine("sum", {}));

  // Listed out of order: taken by ascending from, the list left as it is.
  widgetProps p = readWidgetProps(
      R"({"thresholds":[{"from":80,"color":"#e03131"},{"from":0,"color":"#2f9e44"}],
          "tags":[{"tagId":42}]})");
  // The highest "from" that does not exceed the value wins: 79.9 is still in the band from 0,
  // while 80 itself already belongs to the next one.
  EXPECT_EQ(p.thresholdColour(79.9), (platform::pdf::RGB{47, 158, 68}));
  EXPECT_EQ(p.thresholdColour(80), (platform::pdf::RGB{224, 49, 49}));
  // Below the lowest "from" there is no band, hence no colour; the same goes for a missing value.
  EXPECT_FALSE(p.thresholdColour(-1));
  EXPECT_FALSE(p.thresholdColour(std::nullopt));
  EXPECT_EQ(p.thresholds[0].from, 80);
  // A tag without a label of its own is named after its id; the argument is the position in the
  // list, not the id.
  EXPECT_EQ(p.tagLabel(0), "Tag 42");
}

TEST(DashValue, GaugeAndStatus) {
  // Counts thick line segments, which make up the gauge's arcs, and skips thin lines. The key
  // holds red and green alone, which is enough to tell the track from the value arc here.
  auto arcs = [](const std::vector<platform::pdf::DrawCall>& calls) {
    std::map<std::string, int> n;  // segments per colour
    for (const auto& c : calls)
      if (c.kind == "line" && c.lineWidth > 1)
        ++n[std::to_string(c.drawColor.r) + "," + std::to_string(c.drawColor.g)];
    return n;
  };
  const std::string props =
      R"({"tags":[{"tagId":7}],"live":true,"min":0,"max":100,"unit":"bar","hideTitle":true})";
  // 150 on 0..100: the value arc runs the whole track.
  auto calls = paint(Widget{"g", "gauge", 0, 0, 6, 8, "", props}, {{7, 150.0}});
  auto n = arcs(calls);
  // The track is drawn in 40 segments. The value's share is held at 1, so its arc has the same 40.
  EXPECT_EQ(n["222,226"], 40);
  EXPECT_EQ(n["34,139"], 40);  // palette colour 0
  auto t = texts(calls);
  // The arc stops at the maximum but the printed number does not: the reader still sees 150.0. The
  // 100 checked below is the end of the scale.
  EXPECT_NE(std::find(t.begin(), t.end(), "150.0"), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "bar"), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "100"), t.end());
  // -5: only the track; no value at all: "-".
  EXPECT_EQ(arcs(paint(Widget{"g", "gauge", 0, 0, 6, 8, "", props}, {{7, int64_t{-5}}})).size(),
            1u);
  // No live map here, so Latest stays unset although the props ask for live values.
  t = texts(paint(Widget{"g", "gauge", 0, 0, 6, 8, "", props}));
  EXPECT_NE(std::find(t.begin(), t.end(), "-"), t.end());
  // A box 12 mm high leaves a radius of 2: nothing drawn.
  {
    DashboardOptions o;
    o.Loc = date::locate_zone("UTC");
    o.Latest = [](int64_t) -> std::optional<live::Value> {
      live::Value v;
      v.V = 50.0;
      return v;
    };
    core::Context ctx;
    dashDoc d(ctx, o, painters());
    // The painter is called directly, without Render, so a page must be opened by hand. Recording
    // starts after that, which keeps the page's own calls out of the emptiness check.
    d.newPage();
    d.writer().SetRecording(true);
    const Widget w{"g", "gauge", 0, 0, 6, 3, "", props};
    gauge(d, w, readWidgetProps(props), 10, 32, 95, 12);
    EXPECT_TRUE(d.writer().Calls().empty());
    // One millimetre more is enough to draw. The recording was still empty after the first call,
    // so whatever it holds now comes from this one.
    gauge(d, w, readWidgetProps(props), 10, 32, 95, 13);
    EXPECT_FALSE(d.writer().Calls().empty());
  }

  // The lamp: text values are no number; booleans and zero floats are.
  auto lamp = [&](decode::Value v, std::string extra = "") {
    auto calls = paint(Widget{"s", "status", 0, 0, 6, 2, "",
                              R"({"tags":[{"tagId":7}],"hideTitle":true)" + extra + "}"},
                       {{7, std::move(v)}});
    std::pair<std::string, platform::pdf::RGB> out;
    for (const auto& c : calls) {
      if (c.kind == "circle") out.second = c.fillColor;
      if (c.kind == "cell" && c.y >= 32 && !c.text.empty()) out.first = c.text;
    }
    return out;
  };
  // A string is treated like a missing reading: grey lamp and "No value", not "Off".
  EXPECT_EQ(lamp("running"),
            (std::pair<std::string, platform::pdf::RGB>{"No value", {173, 181, 189}}));
  EXPECT_EQ(lamp(true), (std::pair<std::string, platform::pdf::RGB>{"On", {47, 158, 68}}));
  EXPECT_EQ(lamp(0.0), (std::pair<std::string, platform::pdf::RGB>{"Off", {134, 142, 150}}));
  // A non-zero integer counts as on. The text goes in as UTF-8 and is recorded with one byte, E4,
  // for the umlaut. The colour given as a word does not turn the lamp teal or the default green;
  // it gets the same grey as "Off".
  EXPECT_EQ(lamp(uint64_t{3}, R"(,"onText":"Läuft","onColor":"teal")"),
            (std::pair<std::string, platform::pdf::RGB>{"L\xE4uft", {134, 142, 150}}));
}

TEST(DashValue, PieFromLiveValues) {
  const std::string props =
      R"({"live":true,"hideTitle":true,"tags":[{"tagId":1,"label":"A"},{"tagId":2,"label":"B"},
          {"tagId":3,"label":"C"}]})";
  auto calls =
      paint(Widget{"p", "pie", 0, 0, 12, 12, "", props}, {{1, 3.0}, {2, int64_t{1}}, {3, 0.0}});
  // These pointers refer to elements of calls, which must stay alive and unchanged while they are
  // used.
  std::vector<const platform::pdf::DrawCall*> slices;
  const platform::pdf::DrawCall* hole = nullptr;
  for (const auto& c : calls) {
    if (c.kind == "polygon") slices.push_back(&c);
    if (c.kind == "circle") hole = &c;
  }
  // The values are 3, 1 and 0: the zero gets no slice, yet it keeps its legend line further down.
  ASSERT_EQ(slices.size(), 2u);
  ASSERT_NE(hole, nullptr);
  // The ring is a full pie with a white circle painted over its middle.
  EXPECT_EQ(hole->fillColor, (platform::pdf::RGB{255, 255, 255}));
  auto t = texts(calls);
  ASSERT_EQ(t.size(), 3u);
  // Shares of the sum 3 + 1 + 0 = 4, so 3 / 4 = 75 % and 1 / 4 = 25 %. Doubles and integers mix
  // freely.
  EXPECT_EQ(t[0], "A  75.0 %");
  EXPECT_EQ(t[1], "B  25.0 %");
  EXPECT_EQ(t[2], "C  0.0 %");

  // No live value at all: the note.
  t = texts(paint(Widget{"p", "pie", 0, 0, 12, 12, "", props}));
  EXPECT_EQ(t, std::vector<std::string>{"No values in this time range."});
}

TEST(DashValue, PieSlicesStartAtTheTop) {
  // The recording gives a polygon's first point only; check through the rendered page:
  // the first tag (3 of 4) covers the right half and the bottom left, the second the
  // top left quarter.
  DashboardOptions o;
  o.Loc = date::locate_zone("UTC");
  // Tag 1 reads 3 and the other tag 1, which makes the first slice 270 degrees and the second 90.
  o.Latest = [](int64_t id) -> std::optional<live::Value> {
    live::Value v;
    v.V = id == 1 ? 3.0 : 1.0;
    return v;
  };
  o.Definition.Tabs = {dashboards::Tab{"t",
                                       "T",
                                       {Widget{"p", "pie", 0, 0, 12, 12, "",
                                               R"({"live":true,"donut":false,"hideTitle":true,
                  "tags":[{"tagId":1,"color":"#ff0000"},{"tagId":2,"color":"#0000ff"}]})"}}}};
  core::Context ctx;
  auto pdf = DashboardPDF(ctx, o);
  // Fatal, because the pixel checks below dereference the result.
  ASSERT_TRUE(pdf) << pdf.err().Text();
  // Box 190 x 60 at (10, 32): L = 55, r = 26, centre (39, 62).
  EXPECT_EQ(platform::pdf::testing::Pixel(*pdf, 1, 39 + 15, 62 - 10), "255 0 0");
  // Point (24, 72), below and left of the centre: going clockwise from the top, the first slice
  // covers this quarter between 180 and 270 degrees.
  EXPECT_EQ(platform::pdf::testing::Pixel(*pdf, 1, 39 - 15, 62 + 10), "255 0 0");
  // Point (29, 47) is about 18 mm from the centre, well within the radius of 26, in the last
  // quarter before the top.
  EXPECT_EQ(platform::pdf::testing::Pixel(*pdf, 1, 39 - 10, 62 - 15), "0 0 255");
}

TEST(DashValue, FieldsAndNotesWithoutHistory) {
  DashboardOptions o;
  // Typed values are looked up by the widget's id, "f", and then by field label. "Other" is
  // deliberately a number and not a string.
  o.Values["f"] = R"({"Client":"Nordwerk","Other":7})";
  o.Now = core::WallTime(std::chrono::seconds(1741170000));  // 2025-03-05
  auto calls = paint(Widget{"f", "fields", 0, 0, 12, 6, "",
                            R"({"across":2,"fields":[{"label":"Client","source":"input"},
                 {"label":"Made","source":"made"},{"label":"Batch","source":"text","text":"B-7"},
                 {"label":"Other","source":"input"},{"label":"Tag","source":"tag","tagId":0}]})"},
                     {}, o);
  // Empty cells are left out here, so OTHER and TAG show as labels alone: a number is not taken as
  // typed text, and tag id 0 names no tag.
  auto t = texts(calls);
  EXPECT_EQ(t, (std::vector<std::string>{"CLIENT", "Nordwerk", "MADE", "2025-03-05", "BATCH", "B-7",
                                         "OTHER", "TAG"}));
  // Three rows of 7 mm (30 mm box), the sixth place an empty bordered pair.
  size_t bordered = 0;
  double lastY = 0;
  for (const auto& c : calls)
    if (c.kind == "cell" && c.y >= 32 && c.y < 280) {
      ++bordered;
      lastY = std::max(lastY, c.y);
    }
  // Five fields, two across, fill three rows of two places; each place is a label cell and a value
  // cell, so 3 * 2 * 2 = 12. Empty cells must count here, which is why texts() is not used.
  EXPECT_EQ(bordered, 12u);
  EXPECT_NEAR(lastY, 32 + 2 * 7, 1e-9);

  // Without a database or live values, every widget prints its own note.
  for (auto [kind, note] : std::vector<std::pair<std::string, std::string>>{
           {"kpi", "No history for this tag."},
           {"table", "No history in this time range."},
           {"trend", "No history in this time range."},
           {"area", "No history in this time range."},
           {"bar", "No history in this time range."},
           {"pie", "No values in this time range."},
           {"status", "No value"},
           {"alarms", "The alarm history cannot be read."}}) {
    t = texts(
        paint(Widget{"w", kind, 0, 0, 12, 10, "", R"({"hideTitle":true,"tags":[{"tagId":5}]})"}));
    ASSERT_FALSE(t.empty()) << kind;
    // Compares the last text alone, so a kind may print something else ahead of its note.
    EXPECT_EQ(t.back(), note) << kind;
    t = texts(paint(Widget{"w", kind, 0, 0, 12, 10, "", R"({"hideTitle":true})"}));
    // The alarm list is left out of the check for a missing tag; the other kinds must print the
    // hint and nothing more.
    if (kind != "alarms") {
      ASSERT_EQ(t.size(), 1u) << kind;
      // The wording follows the kind: kpi and status speak of one tag, the rest of several.
      EXPECT_EQ(t[0], kind == "kpi" || kind == "status" ? "No tag chosen." : "No tags chosen.")
          << kind;
    }
  }
}

// A title that is set prints as the screen shows it, whatever the kind, unless the widget
// hides it; a heading's title is its content, printed once.
TEST(DashValue, TitlesPrintAsOnScreen) {
  const struct {
    const char *kind, *title, *props;
    int printed;
  } cases[] = {
      {"static", "Shift figures", "{}", 1},
      {"text", "Notes", R"({"text":"Body"})", 1},
      {"kpi", "Speed now", "{}", 1},
      {"heading", "Line 1", "{}", 1},
      {"static", "Shift figures", R"({"hideTitle":true})", 0},
      {"kpi", "Speed now", R"({"hideTitle":true})", 0},
  };
  for (const auto& c : cases) {
    const auto t = texts(paint(Widget{"w", c.kind, 0, 0, 12, 6, c.title, c.props}));
    // Counts exact matches, so a heading that printed its title as a strip and again as content
    // would give 2 and fail.
    EXPECT_EQ(std::count(t.begin(), t.end(), c.title), c.printed) << c.kind << " " << c.props;
  }
  // An untitled static table takes no strip: its content starts higher.
  const auto strip = [](const std::vector<platform::pdf::DrawCall>& calls) {
    // Starts far below any page, so the first cell holding "x" replaces it; the smallest y is the
    // highest cell.
    double top = 1e9;
    for (const auto& c : calls)
      if (c.kind == "cell" && c.text == "x") top = std::min(top, c.y);
    return top;
  };
  const char* grid = R"({"staticRows":1,"staticCols":1,"cells":{"A1":{"text":"x"}}})";
  EXPECT_LT(strip(paint(Widget{"w", "static", 0, 0, 12, 6, "", grid})),
            strip(paint(Widget{"w", "static", 0, 0, 12, 6, "Shift figures", grid})));
}

TEST(DashValue, EveryKindInOneDocument) {
  DashboardOptions o;
  o.Loc = date::locate_zone("UTC");
  // A live source is present but has no reading for any tag, unlike the tests that leave Latest
  // unset.
  o.Latest = [](int64_t) -> std::optional<live::Value> { return std::nullopt; };
  std::vector<Widget> ws;
  int64_t y = 0;
  for (std::string kind : {"kpi",    "gauge",      "status", "table", "rows",   "alarms",   "trend",
                           "area",   "bar",        "pie",    "xy",    "fields", "heading",  "grid",
                           "checks", "signatures", "text",   "image", "static", "timerange"}) {
    // All kinds share these props: one tag, table id 0 and an asset name, so that kinds needing
    // data they do not get fall back to their notes.
    ws.push_back(Widget{kind, kind, 0, y, 12, 4, kind + " widget",
                        R"({"tags":[{"tagId":5}],"tableId":0,"asset":"none"})"});
    y += 4;
  }
  o.Definition.Tabs = {dashboards::Tab{"t", "T", ws}};
  core::Context ctx;
  auto pdf = DashboardPDF(ctx, o);
  ASSERT_TRUE(pdf) << pdf.err().Text();
  // Twenty widgets of 4 units, at 5 mm a unit, need 400 mm. The band from 32 to 280 holds 248 mm,
  // so the document takes two pages.
  EXPECT_EQ(platform::pdf::testing::Pages(*pdf), 2);
  const std::string all = platform::pdf::testing::Text(*pdf);
  for (std::string note : {"No history for this tag.", "No value", "No history in this time range.",
                           "No data table chosen.", "The alarm history cannot be read.",
                           "No values in this time range.", "The image cannot be printed"})
    EXPECT_NE(all.find(note), std::string::npos) << note;
}

}  // namespace
}  // namespace kel::reports

#include "internal/reports/statictable.hpp"

namespace kel::reports {
namespace {

TEST(StaticTable, CellTexts) {
  // The raw string needs its own delimiter j: the formula in K1 contains a bracket followed by a
  // quote, which would end a plain raw string early.
  const staticProps p = readStaticProps(R"j({"staticRows":4,"staticCols":11,"cells":{
      "A1":{"text":"007"},"B1":{"text":"=A1"},"C1":{"text":"="},
      "D1":{"text":"=1/0","format":{"kind":"number"}},
      "E1":{"text":"1234.5","format":{"kind":"number","thousands":true}},
      "F1":{"text":"abc","format":{"kind":"number","thousands":true}},
      "G1":{"text":"=G1"},
      "A2":{"mode":"auto","column":"speed","agg":"count","noData":"n/a"},
      "B2":{"mode":"auto","column":"speed","noData":"none"},
      "C2":{"mode":"auto","column":"speed","agg":"first"},
      "D2":{"mode":"auto","column":"speed","agg":"median"},
      "E2":{"mode":"auto","column":"speed","agg":"sum","filter":{"column":"line","op":"eq","value":"L1"}},
      "F2":{"mode":"auto","column":"speed","agg":"count","filter":{"column":"line","op":"between","value":"L1"}},
      "G2":{"mode":"auto","column":"speed","agg":"count","filter":{"column":"nope","op":"eq","value":"x"}},
      "H2":{"mode":"auto","column":"ts","format":{"kind":"date"}},
      "I2":{"mode":"auto","column":"ts"},
      "J4":{"text":"1"},"K1":{"text":"=IF(J4=1,'UP','Down')"}}})j");
  auto t = computeStatic(p, nullptr, date::locate_zone("UTC"));
  // 4 rows by 11 columns: the map has an entry for each place in the grid, including those without
  // a cell in the props.
  EXPECT_EQ(t.size(), 44u);
  // Plain text keeps its leading zeros, while the formula in B1 reads the same cell as the number
  // 7.
  EXPECT_EQ(t["A1"], "007");
  EXPECT_EQ(t["B1"], "7");
  EXPECT_EQ(t["C1"], "=");
  // An error text is shown as it is, past the number format; text that is no number, as in F1,
  // also comes through unchanged.
  EXPECT_EQ(t["D1"], "#DIV/0!");
  EXPECT_EQ(t["E1"], "1,234.50");
  EXPECT_EQ(t["F1"], "abc");
  // A cell that refers to itself must end in an error text instead of recursing without end.
  EXPECT_EQ(t["G1"], "#CYCLE!");
  EXPECT_EQ(t["A2"], "n/a");  // no table: every automatic cell shows its noData
  EXPECT_EQ(t["B2"], "none");
  EXPECT_EQ(t["K1"], "UP");

  const core::WallTime t0 = core::WallTime(std::chrono::seconds(1709649000));  // 14:30 UTC
  // Newest row first. The speed column mixes numbers, a number held as text and an empty cell, to
  // show which of them the aggregates take.
  staticRows rows{{"ts", "speed", "line"},
                  {{t0, 3.0, std::string("L1")},
                   {t0 - std::chrono::minutes(1), std::string("4"), std::string("L2")},
                   {t0 - std::chrono::minutes(2), Cell{}, std::string("L1")},
                   {t0 - std::chrono::minutes(3), 5.0, std::string("L1")}}};
  t = computeStatic(p, &rows, date::locate_zone("Europe/Berlin"));
  // The empty cell is not counted but the text "4" is, which gives 3 out of four rows.
  EXPECT_EQ(t["A2"], "3");
  // Without an aggregate the newest value shows, whereas "first" in C2 means the oldest in time,
  // 5.
  EXPECT_EQ(t["B2"], "3");
  EXPECT_EQ(t["C2"], "5");
  EXPECT_EQ(t["D2"], "4");
  // The filter leaves the three L1 rows, 3, empty and 5, which sum to 8.
  EXPECT_EQ(t["E2"], "8");
  // "between" with a single value matches no row, so the count is 0. A filter on an unknown
  // column, as in G2, is ignored, so the count stays 3.
  EXPECT_EQ(t["F2"], "0");
  EXPECT_EQ(t["G2"], "3");
  EXPECT_EQ(t["H2"], "05/03/2024");
  // Berlin is one hour ahead of UTC in early March, so 14:30 shows as 15:30.
  EXPECT_EQ(t["I2"], "2024-03-05 15:30:00");
  const staticRows empty{{"ts", "speed"}, {}};
  t = computeStatic(p, &empty, nullptr);
  EXPECT_EQ(t["A2"], "0");  // no rows in the window: count is 0
  // Apart from a count, an aggregate over no rows has no result and falls back to the cell's
  // noData.
  EXPECT_EQ(t["B2"], "none");

  // A negative or absent size falls back to 4; sizes that are too large are cut to 1000 rows and
  // 100 columns.
  EXPECT_EQ(readStaticProps(R"({"staticRows":-2})").size(), (std::pair<int64_t, int64_t>{4, 4}));
  EXPECT_EQ(readStaticProps(R"({"staticRows":5000,"staticCols":1000})").size(),
            (std::pair<int64_t, int64_t>{1000, 100}));
}

TEST(StaticTable, Painting) {
  const std::string props = R"j({"hideTitle":true,"staticRows":1,"staticCols":3,
      "colWidths":[2,0,-1],"bold":true,"cells":{
      "A1":{"text":"Big","size":16,"bold":false},
      "B1":{"text":"a b/c","event":{"action":"link","target":"https://example.test/{value}"}},
      "C1":{"text":"x","event":{"action":"link","target":"javascript:alert(1)"}}}})j";
  DashboardOptions o;
  o.Loc = date::locate_zone("UTC");
  o.Definition.Tabs = {dashboards::Tab{"t", "T", {Widget{"s", "static", 0, 0, 12, 4, "", props}}}};
  core::Context ctx;
  // Built by hand instead of through paint(), because the PDF bytes are needed as well as the
  // recorded calls.
  dashDoc d(ctx, o, painters());
  d.writer().SetRecording(true);
  auto pdf = d.Render();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  // The pointers lead into the writer's recording, so d must outlive them and nothing more may be
  // drawn meanwhile.
  std::vector<const platform::pdf::DrawCall*> cells, links;
  for (const auto& c : d.writer().Calls()) {
    if (c.kind == "cell" && c.y >= 32 && c.y < 280 && !c.text.empty()) cells.push_back(&c);
    if (c.kind == "link") links.push_back(&c);
  }
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0]->text, "Big");
  // Size 16 in the props arrives as 12 in the draw call.
  EXPECT_EQ(cells[0]->size, 12);
  // The style letters follow the family name and a space. A1's own "bold": false wins over the
  // table's bold, which B1 inherits.
  EXPECT_EQ(cells[0]->font, "Helvetica ");
  EXPECT_EQ(cells[1]->font, "Helvetica B");
  // Column widths are weights, and 0 and -1 count as 1. The total is 2 + 1 + 1 = 4, so 190 mm
  // splits into 95, 47.5 and 47.5.
  EXPECT_NEAR(cells[0]->w, 95, 1e-9);
  EXPECT_NEAR(cells[1]->w, 47.5, 1e-9);
  // C1 prints its text, but its javascript target yields no link area.
  ASSERT_EQ(links.size(), 1u);
  // The cell's text replaces {value} percent-encoded, so its space and slash cannot change the
  // structure of the address.
  EXPECT_EQ(links[0]->text, "https://example.test/a%20b%2Fc");
  // The left edge at 10 plus the first column's 95 mm.
  EXPECT_NEAR(links[0]->x, 105, 1e-9);
  EXPECT_NE(pdf->find("/URI"), std::string::npos);

  // Rows that cannot be read: only the note.
  auto calls = paint(Widget{"s", "static", 0, 0, 12, 4, "", R"({"hideTitle":true,"tableId":9})"});
  // paint() supplies no database, so reading table 9 fails and the note takes the place of the
  // grid.
  EXPECT_EQ(texts(calls), std::vector<std::string>{"The rows cannot be read."});
}

}  // namespace
}  // namespace kel::reports
