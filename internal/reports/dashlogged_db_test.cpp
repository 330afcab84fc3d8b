/*
 * Runs the logged-row reads and the XY graph data against PostgreSQL tables that each test builds
 * for itself. A test first registers a table and creates its physical counterpart, then inserts
 * rows stamped at or shortly after kFrom, and passes the returned id with a fresh row source to
 * the functions under test. The expected values follow from the inserted rows, so a change to an
 * INSERT also changes counts, ranges and group orders further down.
 */
#include <gtest/gtest.h>

#include "internal/pgtest/pgtest.hpp"
#include "internal/reports/dashfrom_test.hpp"
#include "internal/reports/dashlogged.hpp"

namespace kel::reports {
namespace {

using namespace std::chrono_literals;
using testing::kFrom;

class LoggedDB : public pgtest::DBTest {
 protected:
  // A data table with its physical table; columns as (name, type) in table order.
  int64_t makeTable(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& cols) {
    int64_t id = 0;
    // A failed insert leaves id at 0 and the helper carries on: gtest's ASSERT macros need a
    // function returning void, so only EXPECT works here.
    EXPECT_FALSE(
        pool()
            .QueryRow(ctx, "INSERT INTO data_tables (name) VALUES ($1) RETURNING id", {name})
            .Scan(id));
    // Identifiers and types cannot be bound as parameters, so they are pasted into the DDL; names
    // must be plain SQL identifiers that are not reserved words.
    std::string ddl = "CREATE TABLE data." + name + " (ts timestamptz NOT NULL";
    // Inserted in reverse with sort orders, so the table order is not the id order.
    for (size_t i = cols.size(); i-- > 0;) {
      EXPECT_FALSE(pool()
                       .Exec(ctx,
                             "INSERT INTO data_table_columns (data_table_id, column_name, "
                             "column_type, sort_order) VALUES ($1, $2, $3, $4)",
                             {id, cols[i].first, cols[i].second, static_cast<int64_t>(i)})
                       .err());
    }
    for (const auto& [n, t] : cols) ddl += ", " + n + " " + t;
    EXPECT_FALSE(pool().Exec(ctx, ddl + ")").err());
    return id;
  }
  void exec(const std::string& sql, const store::Args& args = {}) {
    auto r = pool().Exec(ctx, sql, args);
    EXPECT_TRUE(r) << r.err().Text();
  }
  // Borrows the fixture's context and pool, so the result must not outlive the test. The zone
  // stays null, which means times are in UTC.
  rowSource source() {
    rowSource s;
    s.ctx = &ctx;
    s.q = &pool();
    return s;
  }
};

TEST_F(LoggedDB, ReadsOneWindow) {
  const int64_t t = makeTable("line_data", {{"a", "double precision"},
                                            {"b", "text"},
                                            {"c", "bigint"},
                                            {"n", "numeric(20,0)"},
                                            {"on_", "boolean"}});
  exec(
      "INSERT INTO data.line_data SELECT $1::timestamptz + g * interval '1 minute', g * 1.5, "
      "'t' || g, g, 18446744073709551615, g % 2 = 0 FROM generate_series(0, 10) g",
      {kFrom});
  rowSource src = source();
  // The duplicate "b" and the unknown "zz" are dropped, and the rest comes back in table order
  // after ts, not in the order asked.
  auto got = readLogged(src, t, {"b", "a", "b", "zz"}, kFrom, kFrom + 10min, 100, true);
  ASSERT_TRUE(got) << got.err().Text();
  EXPECT_EQ(got->names, (std::vector<std::string>{"ts", "a", "b"}));
  EXPECT_EQ(got->types, (std::vector<std::string>{"timestamptz", "double precision", "text"}));
  ASSERT_EQ(got->rows.size(), 10u);  // the row at the end instant is out
  EXPECT_EQ(got->rows[0][0], Cell(kFrom));
  EXPECT_EQ(got->rows[1][1], Cell(1.5));
  EXPECT_EQ(got->rows[9][2], Cell(std::string("t9")));

  // Newest first with a limit of 3 starts at g = 10, so row 0 holds c = 10 and on_ = true (10 % 2
  // = 0).
  auto all = readLogged(src, t, {}, kFrom, kFrom + 1h, 3, false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->rows.size(), 3u);
  EXPECT_EQ(all->names.size(), 6u);
  EXPECT_EQ(all->rows[0][3], Cell(int64_t{10}));
  // The value is 2^64 - 1, too large for int64_t; it is kept as text, and numOf gives no number
  // for it.
  EXPECT_EQ(all->rows[0][4], Cell(OtherCell{"18446744073709551615"}));
  EXPECT_EQ(all->rows[0][5], Cell(true));
  EXPECT_FALSE(numOf(all->rows[0][4]));

  EXPECT_EQ(columnValue(src, t, "b", 2, kFrom, kFrom + 1h), "t10");
  EXPECT_EQ(columnValue(src, t, "a", 2, kFrom, kFrom + 1h), "15.00");
  EXPECT_EQ(columnValue(src, t, "zz", 0, kFrom, kFrom + 1h),
            cellText(Cell(kFrom + 10min), 0, nullptr));
  // The window ends at kFrom, which is exclusive, so even the row stamped kFrom is outside.
  EXPECT_EQ(columnValue(src, t, "a", 2, kFrom - 1h, kFrom), "");
  EXPECT_EQ(columnValue(src, 0, "a", 2, kFrom, kFrom + 1h), "");
  EXPECT_FALSE(readLogged(src, 999999, {}, kFrom, kFrom + 1h, 3, false));
}

TEST_F(LoggedDB, FiltersApplyByTableAndColumn) {
  const int64_t seven = makeTable("seven", {{"grade", "text"}, {"v", "double precision"}});
  const int64_t nine = makeTable("nine", {{"grade", "text"}, {"v", "double precision"}});
  const int64_t other = makeTable("other", {{"v", "double precision"}});
  for (const char* name : {"seven", "nine"})
    exec(
        std::string("INSERT INTO data.") + name + " VALUES ($1, 'A', 1), ($1, 'B', 2), ($1, $2, 3)",
        {kFrom, "x' OR '1'='1"});
  exec("INSERT INTO data.other VALUES ($1, 1), ($1, 2)", {kFrom});
  rowSource src = source();
  src.filters = {dashboards::Filter{"g", "Grade", seven, "grade", "=", "A", true}};
  // Captures src by reference, so each call sees the filters and choices changed in between.
  auto count = [&](int64_t table) {
    auto r = readLogged(src, table, {}, kFrom, kFrom + 1min, 100, true);
    EXPECT_TRUE(r) << r.err().Text();
    return r ? r->rows.size() : 0;
  };
  EXPECT_EQ(count(seven), 1u);
  EXPECT_EQ(count(nine), 1u);
  // This table has no grade column, so the filter does not apply and both rows stay.
  EXPECT_EQ(count(other), 2u);
  src.filters[0].SameColumn = false;
  EXPECT_EQ(count(nine), 3u);
  // The empty operator keeps the filter's "=". The quoted text matches only the row storing it
  // literally; read as SQL, its OR would let more rows through.
  src.choices["g"] = FilterChoice{"", "x' OR '1'='1"};
  EXPECT_EQ(count(seven), 1u);
  // Here the operator is replaced too, and the list is split and trimmed to A and B, giving two
  // rows.
  src.choices["g"] = FilterChoice{"in", "A, B"};
  EXPECT_EQ(count(seven), 2u);
}

TEST_F(LoggedDB, XYData) {
  const int64_t t =
      makeTable("xy_data", {{"x", "double precision"}, {"y", "text"}, {"line", "text"}});
  exec(
      "INSERT INTO data.xy_data VALUES "
      "($1, 1, '10', '10'), ($1, 2, 'on', '9'), ($1, 3, 'abc', 'A'), ($1, NULL, '4', 'A'), "
      "($1, 5, '6', 'A'), ($1, -1, '2', '9')",
      {kFrom});
  rowSource src = source();
  xyProps p;
  p.tableId = t;
  p.xColumn = "x";
  p.yColumn = "y";
  xyResult r = xyData(src, p, kFrom, kFrom + 1min);
  ASSERT_EQ(r.note, "");
  EXPECT_EQ(r.names, (std::vector<std::string>{"y"}));
  ASSERT_EQ(r.series.size(), 1u);
  // 'on' counts as 1, while 'abc' and the NULL x drop their rows. That leaves (1, 10), (2, 1), (5,
  // 6) and (-1, 2), from which the ranges below follow.
  EXPECT_EQ(r.series[0].size(), 4u);
  EXPECT_EQ(r.xMin, -1);
  EXPECT_EQ(r.xMax, 5);
  EXPECT_EQ(r.yMin, 1);
  EXPECT_EQ(r.yMax, 10);

  p.groupColumn = "line";
  p.legend = "Line {group}";
  r = xyData(src, p, kFrom, kFrom + 1min);
  // Numeric groups sort by value ahead of text, so "9" precedes "10"; plain text order would
  // reverse them.
  EXPECT_EQ(r.groups, (std::vector<std::string>{"9", "10", "A"}));
  EXPECT_EQ(r.names, (std::vector<std::string>{"Line 9", "Line 10", "Line A"}));
  EXPECT_EQ(r.series[0].size(), 2u);

  // Grouped by the time stamp, which every row here shares.
  p.groupColumn = "ts";
  p.legend = "";
  r = xyData(src, p, kFrom, kFrom + 1min);
  EXPECT_EQ(r.groups, (std::vector<std::string>{DefaultText(Cell(kFrom))}));
  ASSERT_EQ(r.series.size(), 1u);
  EXPECT_EQ(r.series[0].size(), 4u);

  p.xColumn = "ts";
  // Instants are not taken as x numbers, so no point remains and the note is the same as for an
  // unknown column.
  EXPECT_EQ(xyData(src, p, kFrom, kFrom + 1min).note,
            "No data for the selected period and filter.");
  p.xColumn = "missing";
  EXPECT_EQ(xyData(src, p, kFrom, kFrom + 1min).note,
            "No data for the selected period and filter.");
  p.xColumn = "";
  EXPECT_EQ(xyData(src, p, kFrom, kFrom + 1min).note,
            "Choose the data table and its X and Y columns.");
  // A valid x column is needed again, otherwise the note about choosing columns would come back
  // instead of the read failure.
  p.xColumn = "x";
  p.tableId = 999999;
  EXPECT_EQ(xyData(src, p, kFrom, kFrom + 1min).note, "The rows cannot be read.");
}

}  // namespace
}  // namespace kel::reports
