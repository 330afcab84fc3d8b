#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/core/timefmt.hpp"
#include "internal/platform/pdf/pdftest.hpp"
#include "internal/reports/dashpdf.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::reports {
namespace {

using namespace std::chrono_literals;
using dashboards::Widget;

core::WallTime T(std::string_view s) { return *core::ParseTime(s); }

// A data table logging the press's speed; readings inserted by each test.
class ValueDB : public tablelog::testing::TableDB {
 protected:
  const core::WallTime day = T("2025-03-03T00:00:00Z");
  void SetUp() override {
    TableDB::SetUp();
    if (HasFatalFailure()) return;
    auto req = request("speeds", {tagColumn(speed, "speed"), tagColumn(total, "total")});
    req.IntervalMs = 2000;
    auto s = save(0, req);
    ASSERT_TRUE(s) << s.err().Text();
    exec("UPDATE tags SET unit = 'bar' WHERE id = $1", {speed});
  }
  // One reading of speed (and total = 2 x speed) every step from `from`, n of them,
  // the value of reading g being base + g * slope.
  void readings(core::WallTime from, int n, std::string step, double base, double slope) {
    exec(
        "INSERT INTO data.speeds (ts, speed, total) SELECT $1::timestamptz + g * $2::interval, "
        "$3 + g * $4, 2 * ($3 + g * $4) FROM generate_series(0, $5) g",
        {from, step, base, slope, int64_t{n - 1}});
  }
  struct printed {
    std::string pdf;
    std::vector<platform::pdf::DrawCall> calls;
  };
  printed print(const std::string& kind, const std::string& props, core::WallTime from,
                core::WallTime to, int64_t w = 12, int64_t h = 10, alarmLoader alarms = {}) {
    DashboardOptions o;
    o.Alarms = std::move(alarms);
    o.DB = &pool();
    o.Loc = date::locate_zone("UTC");
    o.From = from;
    o.To = to;
    o.Definition.Tabs = {dashboards::Tab{
        "t", "T", {Widget{"w", kind, 0, 0, w, h, "", "{\"hideTitle\":true," + props + "}"}}}};
    dashDoc d(ctx, o, painters());
    d.writer().SetRecording(true);
    auto pdf = d.Render();
    EXPECT_TRUE(pdf) << pdf.err().Text();
    return {pdf ? *pdf : std::string(), d.writer().Calls()};
  }
  std::string tags(std::initializer_list<int64_t> ids) {
    std::string out = "\"tags\":[";
    for (int64_t id : ids)
      out += (out.back() == '[' ? "" : ",") + std::string("{\"tagId\":") + std::to_string(id) + "}";
    return out + "]";
  }
  static std::vector<const platform::pdf::DrawCall*> cells(const printed& p, int page = 0) {
    std::vector<const platform::pdf::DrawCall*> out;
    for (const auto& c : p.calls)
      if (c.kind == "cell" && c.y >= 32 && c.y < 280 && (page == 0 || c.page == page))
        out.push_back(&c);
    return out;
  }
  static bool has(const printed& p, std::string_view text) {
    for (const auto* c : cells(p))
      if (c->text == text) return true;
    return false;
  }
};

TEST_F(ValueDB, KpiFigureUnitAndComparison) {
  // No readings in the range: "-" with the tag's unit and no comparison.
  auto p = print("kpi", tags({speed}) + ",\"compare\":true", day, day + 24h);
  EXPECT_TRUE(has(p, "-"));
  EXPECT_TRUE(has(p, "bar"));
  for (const auto* c : cells(p)) EXPECT_EQ(c->text.find("against"), std::string::npos);

  // The same average in both periods: a change of exactly 0 counts as a gain.
  readings(day - 24h, 48, "1 hour", 5, 0);
  p = print("kpi", tags({speed}) + ",\"compare\":true,\"decimals\":0", day, day + 24h);
  bool line = false;
  for (const auto* c : cells(p))
    if (c->text == "+0.0 % against the period before") {
      line = true;
      EXPECT_EQ(c->textColor, (platform::pdf::RGB{47, 158, 68}));
    }
  EXPECT_TRUE(line);
  EXPECT_TRUE(has(p, "5"));
  EXPECT_NE(platform::pdf::testing::Text(p.pdf).find("+0.0 % against the period before"),
            std::string::npos);

  // A tag without history at all: the note.
  p = print("kpi", tags({label}), day, day + 24h);
  EXPECT_TRUE(has(p, "No history for this tag."));
}

TEST_F(ValueDB, BucketTableFlowsOntoTheNextPage) {
  readings(day, 72, "1 hour", 1, 1);
  // Half the page wide, 10 rows high: the rows run past the box to the grid bottom,
  // then on under a repeated header spanning the page.
  auto p = print("table", tags({speed, total}) + ",\"decimals\":0", day, day + 72h, 6, 10);
  ASSERT_EQ(platform::pdf::testing::Pages(p.pdf), 2);
  size_t rows1 = 0, rows2 = 0;
  const platform::pdf::DrawCall* head2 = nullptr;
  for (const auto* c : cells(p)) {
    if (c->h == 5 && c->x == 10 && c->text != "Period") (c->page == 1 ? rows1 : rows2)++;
    if (c->page == 2 && c->text == "Period") head2 = c;
  }
  EXPECT_EQ(rows1, 48u);  // (277 - 37) / 5
  EXPECT_EQ(rows2, 73u - 48u);
  ASSERT_NE(head2, nullptr);
  EXPECT_NEAR(head2->w, 0.3 * 95 * 2, 1e-9);
  const std::string page2 = platform::pdf::testing::Text(p.pdf, 2);
  EXPECT_NE(page2.find("Period"), std::string::npos);
  // Unlabelled tags are headed by their default labels and units, as on the screen: the
  // tag total heads its column as the last row is labelled.
  size_t totals = 0;
  for (const auto* c : cells(p, 2)) totals += c->text == "Total";
  EXPECT_EQ(totals, 2u);
  EXPECT_NE(platform::pdf::testing::Text(p.pdf, 1).find("Speed (bar)"), std::string::npos);

  // More than 400 hours: every tag fails.
  p = print("table", tags({speed}), day, day + 401h);
  EXPECT_TRUE(has(p, "No history in this time range."));
  EXPECT_FALSE(has(p, "Period"));

  // count gives 0 for the hours without readings, and the sum as total.
  p = print("table", tags({speed}) + ",\"fn\":\"count\"", day + 70h, day + 75h);
  std::vector<std::string> values;
  for (const auto* c : cells(p))
    if (c->x > 10 && c->h == 5) values.push_back(c->text);
  EXPECT_EQ(values, (std::vector<std::string>{"1.0", "1.0", "0.0", "0.0", "0.0", "2.0"}));
}

// The hours before logging began read as one row that says so, in the PDF and on the
// screen; once the table holds readings from before the range, empty hours stay a gap.
TEST_F(ValueDB, BucketTableSaysWhenLoggingBegan) {
  readings(day + 3h, 3, "1 hour", 1, 1);
  auto p = print("table", tags({speed}), day, day + 6h);
  std::vector<std::string> texts;
  for (const auto* c : cells(p)) texts.push_back(c->text);
  const auto at = std::find(texts.begin(), texts.end(), "not logged yet");
  ASSERT_NE(at, texts.end()) << ::testing::PrintToString(texts);
  EXPECT_NE(at[-1].find(" to "), std::string::npos) << at[-1];
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "1.0") +
                std::count(texts.begin(), texts.end(), "2.0") +
                std::count(texts.begin(), texts.end(), "3.0"),
            4);  // three hours and the total

  DashboardOptions o;
  o.DB = &pool();
  o.Loc = date::locate_zone("UTC");
  o.From = day;
  o.To = day + 6h;
  auto json = ScreenWidget(ctx, o, Widget{"w", "table", 0, 0, 6, 8, "", "{" + tags({speed}) + "}"});
  ASSERT_TRUE(json) << json.err().Text();
  EXPECT_NE(json->find("\"notLoggedRows\":3,\"loggingBegan\":"), std::string::npos) << *json;

  readings(day - 1h, 1, "1 hour", 1, 1);
  json = ScreenWidget(ctx, o, Widget{"w", "table", 0, 0, 6, 8, "", "{" + tags({speed}) + "}"});
  ASSERT_TRUE(json) << json.err().Text();
  EXPECT_EQ(json->find("notLoggedRows"), std::string::npos) << *json;
  EXPECT_FALSE(has(print("table", tags({speed}), day, day + 6h), "not logged yet"));
}

TEST_F(ValueDB, TrendTimeLabelsAndAreas) {
  readings(day, 49, "1 hour", 10, 1);
  auto labels = [&](const printed& p) {
    std::vector<std::string> out;
    for (const auto* c : cells(p))
      if (c->w == 30 && c->h == 3) out.push_back(c->text);
    return out;
  };
  // The axis spans the readings in the range: the last one of a day is at 23:00.
  auto p = print("trend", tags({speed}), day, day + 24h);
  EXPECT_EQ(labels(p), (std::vector<std::string>{"00:00", "11:30", "23:00"}));
  p = print("area", tags({speed, total}), day - 12h, day + 72h);
  EXPECT_EQ(labels(p), (std::vector<std::string>{"03-03 00:00", "03-04 00:00", "03-05 00:00"}));
  // Two series, readings every hour in 240 slots over 48 h: isolated slots, so a run
  // of one point each and no area; the lines join them (gap from the interval).
  size_t polys = 0, lines = 0;
  for (const auto& c : p.calls) {
    if (c.kind == "polygon") ++polys;
    if (c.kind == "line" && c.lineWidth == 0.4) ++lines;
  }
  EXPECT_EQ(polys, 0u);
  EXPECT_EQ(lines, 0u);  // 5 slots apart, the 6 s gap allows 1
  // Every 30 s over 2 h: all slots filled, one area and one joined line per series.
  exec("DELETE FROM data.speeds");
  readings(day, 240, "30 seconds", 10, 1);
  p = print("area", tags({speed, total}), day, day + 2h);
  polys = lines = 0;
  for (const auto& c : p.calls) {
    if (c.kind == "polygon") {
      ++polys;
      EXPECT_LT(c.alpha, 0.2);
    }
    if (c.kind == "line" && c.lineWidth == 0.4) ++lines;
  }
  EXPECT_EQ(polys, 2u);
  EXPECT_EQ(lines, 2u * 239);
}

// A tag logged for the first hour of a day's range fills the trend's box as the screen
// draws it: its line runs from the plot's left edge to its right one, its values from
// the bottom of the plot to the top, and the time labels name the hour it covers.
TEST_F(ValueDB, TrendFillsItsBoxWithTheReadingsItHas) {
  readings(day, 361, "10 seconds", 10, 1);  // 00:00 to 01:00
  auto p = print("trend", tags({speed}), day, day + 24h, 6, 8);
  double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
  for (const auto& c : p.calls)
    if (c.kind == "line" && c.lineWidth == 0.4) {
      x0 = std::min({x0, c.x, c.w});  // a line's ends are (x, y) and (w, h)
      x1 = std::max({x1, c.x, c.w});
      y0 = std::min({y0, c.y, c.h});
      y1 = std::max({y1, c.y, c.h});
    }
  // The box: 6 of 12 columns of 190 mm and 8 rows of 5 mm at (10, 32).
  const double boxW = 6 * 190.0 / 12, boxH = 40;
  EXPECT_GT(x1 - x0, 0.75 * boxW) << x0 << " to " << x1;
  EXPECT_LT(x0, 10 + 0.15 * boxW);
  EXPECT_GT(y1 - y0, 0.5 * boxH) << y0 << " to " << y1;
  std::vector<std::string> times;
  for (const auto* c : cells(p))
    if (c->w == 30 && c->h == 3) times.push_back(c->text);
  EXPECT_EQ(times, (std::vector<std::string>{"00:00", "00:30", "01:00"}));
}

// The chart says what the screen says: pens by label, else the tag's default label; each
// unit on an axis of its own, the first on the left with its grid, every grid line
// carrying its value.
TEST_F(ValueDB, TrendPensAndValueAxesAsOnTheScreen) {
  readings(day, 126, "20 minutes", 0, 1);  // speed 0..125 bar, total 0..250 without a unit
  const std::string pens = "\"tags\":[{\"tagId\":" + std::to_string(speed) +
                           "},{\"tagId\":" + std::to_string(total) +
                           ",\"label\":\"Line total\"},{\"tagId\":99999}]";
  for (int64_t h : {4, 6, 10, 20}) {
    auto p = print("trend", pens, day, day + 48h, 12, h);
    std::vector<std::string> legend, left, right;
    size_t grid = 0;
    for (const auto& c : p.calls) {
      if (c.kind == "cell" && c.h == 3.5) legend.push_back(c.text);
      if (c.kind == "cell" && c.w == 12 && c.h == 3) (c.x < 20 ? left : right).push_back(c.text);
      if (c.kind == "line" && c.drawColor == (platform::pdf::RGB{222, 226, 230})) ++grid;
    }
    EXPECT_EQ(legend, (std::vector<std::string>{"Speed", "Line total", "Tag 99999"})) << h;
    ASSERT_FALSE(left.empty()) << h;
    EXPECT_EQ(left.back(), "bar") << h;     // the axis' name, over its top tick
    EXPECT_EQ(left.size() - 1, grid) << h;  // no grid line without its value
    if (h >= 10) {
      EXPECT_EQ(left,
                (std::vector<std::string>{"0", "20", "40", "60", "80", "100", "120", "140", "bar"}))
          << h;
      // The axis without a unit is headed with its pen's name.
      EXPECT_EQ(right,
                (std::vector<std::string>{"0", "50", "100", "150", "200", "250", "Line total"}))
          << h;
    } else {
      ASSERT_GE(left.size(), 3u) << h;
      EXPECT_EQ(left.front(), "0") << h;
    }
  }
}

// A temperature beside a speed: two axes, each named with its unit and scaled to its own
// values, so the temperature is no flat line under the speed; no tick below all-positive
// data.
TEST_F(ValueDB, TrendOfTwoUnitsDrawsTwoAxes) {
  exec("UPDATE tags SET unit = '°C' WHERE id = $1", {speed});
  exec("UPDATE tags SET unit = 'rpm' WHERE id = $1", {total});
  exec(
      "INSERT INTO data.speeds (ts, speed, total) SELECT $1::timestamptz + g * interval '1 "
      "minute', 60 + (g % 10), 1300 + 5 * (g % 7) FROM generate_series(0, 119) g",
      {day});
  auto p = print("trend", tags({speed, total}), day, day + 2h, 12, 12);
  std::vector<const platform::pdf::DrawCall*> left, right;
  std::vector<double> ys[2];
  for (const auto& c : p.calls) {
    if (c.kind == "cell" && c.w == 12 && c.h == 3) (c.x < 20 ? left : right).push_back(&c);
    if (c.kind == "line" && c.lineWidth == 0.4) {
      const int pen = c.drawColor == seriesColour("", 0) ? 0 : 1;
      ys[pen].push_back(c.y);
      ys[pen].push_back(c.h);
    }
  }
  ASSERT_GE(left.size(), 3u);
  ASSERT_GE(right.size(), 3u);
  EXPECT_EQ(left.back()->text,
            "\xb0"
            "C");  // in the code page
  EXPECT_EQ(right.back()->text, "rpm");
  for (size_t i = 0; i + 1 < left.size(); ++i) EXPECT_GE(std::stod(left[i]->text), 50);
  for (size_t i = 0; i + 1 < right.size(); ++i) EXPECT_GE(std::stod(right[i]->text), 1200);
  // Each axis in its pen's colour.
  EXPECT_EQ(left.front()->textColor, seriesColour("", 0));
  EXPECT_EQ(right.front()->textColor, seriesColour("", 1));
  // Both lines swing over much of the plot's height.
  for (const auto& v : ys) {
    ASSERT_FALSE(v.empty());
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    EXPECT_GT(*hi - *lo, 20) << "a line lies flat";
  }
}

TEST_F(ValueDB, BarsKeepTheLastSixtyAndStackWithoutValues) {
  readings(day, 90, "1 hour", 1, 1);
  auto p = print("bar", tags({speed}) + ",\"fn\":\"avg\",\"bucket\":\"hour\"", day, day + 90h);
  size_t bars = 0;
  for (const auto& c : p.calls)
    if (c.kind == "rect" && c.text == "F" && c.fillColor == (platform::pdf::RGB{34, 139, 230}))
      ++bars;
  EXPECT_EQ(bars, 60u);

  // Three buckets: wide bars carry their values, stacked ones none.
  const std::string two = tags({speed, total}) + ",\"fn\":\"max\",\"bucket\":\"hour\"";
  auto values = [&](const printed& p) {
    std::vector<std::string> out;
    for (const auto& c : p.calls)  // D + 4 wide; the highest may stand above the box
      if (c.kind == "cell" && c.h == 3 && c.w > 20 && c.w < 30) out.push_back(c.text);
    return out;
  };
  p = print("bar", two, day, day + 3h);
  EXPECT_EQ(values(p), (std::vector<std::string>{"1", "2", "2", "4", "3", "6"}));
  p = print("bar", two + ",\"stacked\":true", day, day + 3h);
  EXPECT_TRUE(values(p).empty());
  // The stacked scale holds the sums: 3 + 6 = 9 gives an axis to 10.
  EXPECT_TRUE(has(p, "10"));
}

TEST_F(ValueDB, RowTableCalculatedColumns) {
  readings(day, 3, "1 minute", 1, 1);
  const std::string table =
      std::to_string(scalar<int64_t>("SELECT id FROM data_tables WHERE name = 'speeds'", {}));
  auto p = print("rows",
                 "\"tableId\":" + table +
                     ",\"calcColumns\":[{\"name\":\"twice\",\"formula\":\"=Speed*2\"},"
                     "{\"name\":\"flag\",\"formula\":\"=IF(twice>4,'high','low')\"}]",
                 day, day + 1h);
  std::vector<std::string> flag;
  for (const auto* c : cells(p)) {
    if (c->text == "high" || c->text == "low") flag.push_back(c->text);
  }
  EXPECT_EQ(flag, (std::vector<std::string>{"high", "low", "low"}));  // newest first
}

// A row table heads its columns alike on screen and in print: the widget's label, else
// the default label of the tag the column logs, with its unit; the time as Time.
TEST_F(ValueDB, RowTableHeadsColumnsByTheirTags) {
  readings(day, 3, "1 minute", 1, 1);
  const std::string table =
      std::to_string(scalar<int64_t>("SELECT id FROM data_tables WHERE name = 'speeds'", {}));
  const struct {
    std::string labels;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"Speed (bar)", "Total"}},
      {",\"columnLabels\":{\"total\":\"Line total\",\"speed\":\" \"}",
       {"Speed (bar)", "Line total"}},
  };
  for (const auto& c : cases) {
    const std::string props = "\"tableId\":" + table + c.labels;
    auto p = print("rows", props + ",\"columns\":[\"ts\",\"speed\",\"total\"]", day, day + 1h);
    for (const std::string& h : c.want) EXPECT_TRUE(has(p, h)) << h << c.labels;
    EXPECT_TRUE(has(p, "Time"));
    EXPECT_FALSE(has(p, "speed")) << c.labels;

    DashboardOptions o;
    o.DB = &pool();
    o.Loc = date::locate_zone("UTC");
    o.From = day;
    o.To = day + 1h;
    auto json = ScreenWidget(ctx, o, Widget{"w", "rows", 0, 0, 6, 8, "", "{" + props + "}"});
    ASSERT_TRUE(json) << json.err().Text();
    EXPECT_EQ(*json,
              "{\"headings\":{\"speed\":\"" + c.want[0] + "\",\"total\":\"" + c.want[1] + "\"}}");
  }
}

// A gauge without a unit of its own shows its tag's, as the screen does: over the range
// the figure's, live the tag's.
TEST_F(ValueDB, GaugeShowsItsTagsUnit) {
  readings(day, 3, "1 minute", 1, 1);
  for (const char* live : {"false", "true"}) {
    auto p = print("gauge", tags({speed}) + ",\"live\":" + live, day, day + 1h, 6, 8);
    EXPECT_TRUE(has(p, "bar")) << live;
    p = print("gauge", tags({speed}) + ",\"unit\":\"kPa\",\"live\":" + live, day, day + 1h, 6, 8);
    EXPECT_TRUE(has(p, "kPa")) << live;
    EXPECT_FALSE(has(p, "bar")) << live;
  }
}

TEST_F(ValueDB, AlarmSummary) {
  AlarmWidgetQuery asked;
  core::WallTime askedFrom{};
  std::vector<Table> give;
  kel::Err fail;
  auto loader = [&](const core::Context&, store::Q&, core::WallTime from, const date::time_zone*,
                    const AlarmWidgetQuery& s, core::WallTime) -> kel::Result<std::vector<Table>> {
    asked = s;
    askedFrom = from;
    if (fail) return fail;
    return give;
  };
  Table t{"Most frequent alarms",
          {"Priority", "Raised", "Active for", "Source", "Alarm"},
          {{"High", "3", "1 h 05 min", "press", "Oil pressure low"}},
          "No alarm was raised in this period.",
          {}};
  give = {t};
  auto p = print("alarms", "\"ownTime\":\"\"", day, day + 24h, 12, 10, loader);
  EXPECT_TRUE(asked.Summary);
  EXPECT_FALSE(asked.Events);
  EXPECT_EQ(askedFrom, day);
  std::vector<std::pair<std::string, double>> row;
  for (const auto* c : cells(p))
    if (c->y > 32 && c->h == 5) row.emplace_back(c->text, c->w);
  ASSERT_EQ(row.size(), 5u);
  EXPECT_EQ(row[4].first, "Oil pressure low");
  EXPECT_NEAR(row[0].second, 0.14 * 190, 1e-9);
  EXPECT_NEAR(row[4].second, 0.35 * 190, 1e-9);

  // Three columns wide every heading and cell keeps its words whole: each source goes
  // under its alarm's name, short columns get the width their words need, long texts wrap
  // between words or at the dots and underscores of an identifier, and nothing is cut.
  give[0].Rows.push_back(
      {"Critical", "12", "2 h 40 min", "sim_01.temperature", "Temperature far above its limit"});
  auto narrow = print("alarms", "\"ownTime\":\"\"", day, day + 24h, 3, 20, loader);
  std::vector<std::string> texts;
  for (const auto* c : cells(narrow)) {
    EXPECT_EQ(c->text.find('\x85'), std::string::npos) << c->text;
    texts.push_back(c->text);
  }
  for (const char* word :
       {"Priority", "Raised", "Active", "Alarm", "source", "High", "Critical", "1 h", "min",
        "press", "Oil", "pressure", "low", "sim_01.", "temperature", "Temperature", "limit"})
    EXPECT_TRUE(
        std::any_of(texts.begin(), texts.end(),
                    [&](const std::string& t) { return t.find(word) != std::string::npos; }))
        << word << " is not whole in any line";

  give[0].Rows.clear();
  EXPECT_TRUE(has(print("alarms", "\"x\":0", day, day + 24h, 12, 10, loader),
                  "No alarm was raised in this period."));
  fail = kel::Err::New("broken");
  EXPECT_TRUE(has(print("alarms", "\"x\":0", day, day + 24h, 12, 10, loader),
                  "The alarm history cannot be read."));
  fail = {};
  give.clear();
  EXPECT_TRUE(has(print("alarms", "\"x\":0", day, day + 24h, 12, 10, loader),
                  "The alarm history cannot be read."));
}

}  // namespace
}  // namespace kel::reports
