/*
 * Draws an XY widget from rows in a database table and checks the drawing calls it leaves behind.
 * The fixture catalogues a table with columns a and b and fills it with 21 points, a running from
 * 0 to 20 and b being five times a. draw() renders a one-widget dashboard over that table with
 * recording on and hands back the calls. The test then picks bands, dots and tick labels out of
 * them by kind, colour, opacity and size.
 */
#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/pgtest/pgtest.hpp"
#include "internal/platform/pdf/pdftest.hpp"
#include "internal/reports/dashfrom_test.hpp"
#include "internal/reports/dashpdf.hpp"

namespace kel::reports {
namespace {

using namespace std::chrono_literals;
using testing::kFrom;

class XYDB : public pgtest::DBTest {
 protected:
  int64_t table = 0;
  void SetUp() override {
    DBTest::SetUp();
    // The new id lands in table and is needed twice: as the foreign key of the column rows below
    // and as tableId in the widget's properties.
    ASSERT_FALSE(pool()
                     .QueryRow(ctx, "INSERT INTO data_tables (name) VALUES ('xyt') RETURNING id")
                     .Scan(table));
    for (auto [name, order] : {std::pair{"a", 0}, {"b", 1}})
      ASSERT_FALSE(pool()
                       .Exec(ctx,
                             "INSERT INTO data_table_columns (data_table_id, column_name, "
                             "column_type, sort_order) VALUES ($1, $2, 'double precision', $3)",
                             {table, name, int64_t{order}})
                       .err());
    ASSERT_FALSE(pool()
                     .Exec(ctx,
                           "CREATE TABLE data.xyt (ts timestamptz NOT NULL, a double "
                           "precision, b double precision)")
                     .err());
    // Row g is stamped g seconds after kFrom, so all 21 rows fall inside the one-hour window that
    // draw() asks for.
    ASSERT_FALSE(pool()
                     .Exec(ctx,
                           "INSERT INTO data.xyt SELECT $1::timestamptz + g * interval '1 s', g, "
                           "g * 5 FROM generate_series(0, 20) g",
                           {kFrom})
                     .err());
  }
  std::vector<platform::pdf::DrawCall> draw(const std::string& extra, int64_t w = 12,
                                            int64_t h = 20) {
    DashboardOptions o;
    o.DB = &pool();
    o.Loc = date::locate_zone("UTC");
    o.From = kFrom;
    o.To = kFrom + 1h;
    // extra is spliced in just before the closing brace, so it must be empty or start with a
    // comma.
    const std::string props = "{\"tableId\":" + std::to_string(table) +
                              ",\"xColumn\":\"a\",\"yColumn\":\"b\",\"hideTitle\":true" + extra +
                              "}";
    o.Definition.Tabs = {
        dashboards::Tab{"t", "T", {dashboards::Widget{"x", "xy", 0, 0, w, h, "", props}}}};
    dashDoc d(ctx, o, painters());
    // Recording has to be on before Render(), or the calls to inspect would not be collected.
    d.writer().SetRecording(true);
    auto pdf = d.Render();
    EXPECT_TRUE(pdf) << pdf.err().Text();
    if (pdf) {
      EXPECT_EQ(platform::pdf::testing::Pages(*pdf), 1);
    }
    return d.writer().Calls();
  }
};

TEST_F(XYDB, BandsLinesAndTicks) {
  auto calls = draw(
      ",\"xScale\":\"manual\",\"xMin\":0,\"xMax\":20,\"xStep\":1,"
      "\"refLines\":[{\"axis\":\"y\",\"value\":80,\"to\":60},"
      "{\"axis\":\"z\",\"value\":50},{\"axis\":\"z\",\"value\":10,\"to\":20}]");
  // The pointers refer into calls, which must stay alive and unchanged while bands is in use.
  std::vector<const platform::pdf::DrawCall*> bands;
  size_t dashed = 0, dots = 0;
  std::vector<std::string> labels;
  for (const auto& c : calls) {
    if (c.kind == "rect" && c.alpha < 1) bands.push_back(&c);
    if (c.kind == "line" && c.drawColor == (platform::pdf::RGB{224, 49, 49})) ++dashed;
    if (c.kind == "circle") ++dots;
    if (c.kind == "cell" && c.w == 16) labels.push_back(c.text);
  }
  ASSERT_EQ(bands.size(), 2u);  // the y band and the z band, both horizontal
  EXPECT_EQ(dashed, 0u);        // axis z draws no line
  EXPECT_EQ(dots, 21u);
  // The y band from 80 to 60 covers 60..80: a quarter of the 0..100 axis.
  const double ratio = bands[0]->h / bands[1]->h;
  EXPECT_NEAR(ratio, 2.0, 1e-6);  // 60..80 against 10..20
  // 21 ticks on a 174 mm plot: every second labelled; on a 63 mm plot every fourth.
  EXPECT_EQ(labels.size(), 11u);
  // The same 21 ticks on a widget 5 wide instead of 12 must give fewer labels: one in four, 0 to
  // 20, makes six.
  auto narrow = draw(",\"xScale\":\"manual\",\"xMin\":0,\"xMax\":20,\"xStep\":1", 5, 20);
  labels.clear();
  double plotW = 0;
  for (const auto& c : narrow) {
    if (c.kind == "cell" && c.w == 16)
      labels.push_back(c.text);
    else if (c.kind == "cell" && c.h == 3 && c.text.find("  /  ") != std::string::npos)
      plotW = c.w;
  }
  EXPECT_NEAR(plotW, 63.2, 0.1);
  EXPECT_EQ(labels, (std::vector<std::string>{"0", "4", "8", "12", "16", "20"}));
}

}  // namespace
}  // namespace kel::reports
