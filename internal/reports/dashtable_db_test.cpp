/*
 * Prints dashboards with a logged-row table against a real test database and checks the resulting
 * PDF text and recorded draw calls. The fixture creates and fills one table before each test, and
 * its print helper renders that table with a second widget underneath. The tests cover the flow
 * over several pages, the notes and the header-only box, and the filter line built from screen
 * conditions. The last one renders through DashboardPDF, as it needs only the text.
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

// Row g, from 0 to 199, lies g minutes after kFrom with batch "B g" and temp 20 + g, so all 200
// rows fall in the 24-hour window and under the default limit of 500.
class RowTableDB : public pgtest::DBTest {
 protected:
  int64_t table = 0;
  void SetUp() override {
    DBTest::SetUp();
    // The calls yield an error that tests false on success. The new id must be read first, because
    // the column rows refer to it.
    ASSERT_FALSE(pool()
                     .QueryRow(ctx, "INSERT INTO data_tables (name) VALUES ('press') RETURNING id")
                     .Scan(table));
    for (auto [name, type, order] :
         {std::tuple{"batch", "text", 0}, {"temp", "double precision", 1}}) {
      ASSERT_FALSE(pool()
                       .Exec(ctx,
                             "INSERT INTO data_table_columns (data_table_id, column_name, "
                             "column_type, sort_order) VALUES ($1, $2, $3, $4)",
                             {table, name, type, int64_t{order}})
                       .err());
    }
    ASSERT_FALSE(pool()
                     .Exec(ctx,
                           "CREATE TABLE data.press (ts timestamptz NOT NULL, batch text, "
                           "temp double precision)")
                     .err());
    ASSERT_FALSE(
        pool()
            .Exec(ctx,
                  "INSERT INTO data.press SELECT $1::timestamptz + g * interval '1 minute', "
                  "'B ' || g, 20 + g FROM generate_series(0, 199) g",
                  {kFrom})
            .err());
  }

  // The document of one rows widget with these props, its calls recorded.
  std::pair<std::string, std::vector<platform::pdf::DrawCall>> print(int64_t w, int64_t h,
                                                                     const std::string& props) {
    DashboardOptions o;
    o.DB = &pool();
    o.Loc = date::locate_zone("UTC");
    o.From = kFrom;
    o.To = kFrom + 24h;
    // The second widget starts at grid row h, directly below the table, and so shows where the
    // layout continues after it.
    o.Definition.Tabs = {
        dashboards::Tab{"t",
                        "T",
                        {dashboards::Widget{"r", "rows", 0, 0, w, h, "Rows", props},
                         dashboards::Widget{"k", "kpi", 0, h, 4, 2, "Below", ""}}}};
    dashDoc d(ctx, o, painters());
    // Recording is switched on before Render, or the calls drawn there would be missing from the
    // result.
    d.writer().SetRecording(true);
    auto pdf = d.Render();
    // An EXPECT, since a fatal assertion cannot be used in a function that returns a value; a
    // failed render gives an empty document.
    EXPECT_TRUE(pdf) << pdf.err().Text();
    return {pdf ? *pdf : "", d.writer().Calls()};
  }
};

TEST_F(RowTableDB, FlowsOntoLaterPages) {
  const std::string props = "{\"tableId\":" + std::to_string(table) +
                            ",\"columns\":[\"ts\",\"batch\",\"temp\"],\"decimals\":1,"
                            "\"colStyles\":{\"batch\":{\"event\":{\"action\":\"link\","
                            "\"target\":\"https://example.test/{value}\"}},\"temp\":{\"event\":"
                            "{\"action\":\"link\",\"target\":\"javascript:x({value})\"}}}}";
  auto [pdf, calls] = print(6, 10, props);
  ASSERT_GE(platform::pdf::testing::Pages(pdf), 2);
  size_t links = 0;
  double widest = 0;
  int lastPage = 0;
  for (const auto& c : calls) {
    if (c.kind == "link") {
      ++links;
      // The space in "B 0" must arrive percent-encoded in the address.
      EXPECT_EQ(c.text.rfind("https://example.test/B%20", 0), 0u) << c.text;
    }
    // Only pages after the first count, because the table is widened there.
    if (c.kind == "cell" && c.text == "Time" && c.page > 1) widest = std::max(widest, c.w);
    lastPage = std::max(lastPage, c.page);
  }
  // One link for each batch cell; the temp column's javascript target must produce none.
  EXPECT_EQ(links, 200u);
  EXPECT_GT(widest, 30);  // widened to the content width on the next page
  const std::string p2 = platform::pdf::testing::Text(pdf, 2);
  EXPECT_NE(p2.find("Time"), std::string::npos);  // the header again
  EXPECT_NE(platform::pdf::testing::Text(pdf).find("B 199"), std::string::npos);
  // The widget below must follow the table to the page where it ends.
  EXPECT_NE(platform::pdf::testing::Text(pdf, lastPage).find("Below"), std::string::npos);
}

TEST_F(RowTableDB, NotesAndSmallBoxes) {
  auto [bad, c1] = print(6, 4, "{\"tableId\":999999}");
  EXPECT_NE(platform::pdf::testing::Text(bad).find("The rows cannot be read."), std::string::npos);
  // Without a tableId the id stays 0, and the note is drawn before any query.
  auto [none, c2] = print(6, 4, "{}");
  EXPECT_NE(platform::pdf::testing::Text(none).find("No data table chosen."), std::string::npos);
  // A 15 mm box under a 7 mm title strip leaves 8 mm: the header, and no row.
  auto [small, c3] = print(6, 3, "{\"titleSize\":19.43,\"tableId\":" + std::to_string(table) + "}");
  (void)c1;
  (void)c2;
  // Body cells begin with "B " and a space, so the heading "Batch" is not counted.
  size_t bodyCells = 0;
  for (const auto& c : c3)
    if (c.kind == "cell" && c.text.rfind("B ", 0) == 0) ++bodyCells;
  EXPECT_EQ(bodyCells, 0u);
  EXPECT_NE(platform::pdf::testing::Text(small).find("Batch"), std::string::npos);
}

// Each case renders the same table with other screen conditions and looks for the filter line on
// page 1.
TEST_F(RowTableDB, TheFilterLineNamesOnlyAppliedScreenConditions) {
  const std::string props = "{\"tableId\":" + std::to_string(table) + "}";
  struct Case {
    std::vector<WhereCond> screen;
    std::string line;  // empty: no filter line
  };
  const std::vector<Case> cases{
      {{WhereCond{"batch", "=", {"B 3"}, {}, {}}}, "Filter: batch = B 3"},
      // A column no table has, or an operator the reads do not know, is left out.
      {{WhereCond{"a\" OR 1=1 --", "=", {"1"}, {}, {}}, WhereCond{"temp", ">", {"30"}, {}, {}}},
       "Filter: temp > 30"},
      {{WhereCond{"temp", "sounds like", {"30"}, {}, {}}}, ""},
      {{WhereCond{"nowhere", "=", {"1"}, {}, {}}}, ""},
  };
  for (const auto& c : cases) {
    DashboardOptions o;
    o.DB = &pool();
    o.Loc = date::locate_zone("UTC");
    o.From = kFrom;
    o.To = kFrom + 24h;
    o.ScreenFilter = c.screen;
    o.Definition.Tabs = {
        dashboards::Tab{"t", "T", {dashboards::Widget{"r", "rows", 0, 0, 6, 4, "Rows", props}}}};
    auto pdf = DashboardPDF(ctx, o);
    ASSERT_TRUE(pdf) << pdf.err().Text();
    const std::string text = platform::pdf::testing::Text(*pdf, 1);
    if (c.line.empty()) {
      EXPECT_EQ(text.find("Filter:"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
      // In the mixed case the valid condition is still printed while the unknown column's name
      // appears nowhere.
      EXPECT_EQ(text.find("OR 1=1"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace kel::reports
