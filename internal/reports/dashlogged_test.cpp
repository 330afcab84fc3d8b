/*
 * Checks the path a logged table takes from settings to printed rows: JSON is read into props,
 * filters and screen conditions become the conditions of a read, and shapeTable turns raw rows
 * into columns of text with groups, sums, calculated columns and colour rules. The Shape tests
 * build their input in memory with table() and flatten the result with column(), so an expectation
 * reads as a plain list of strings. Formulas come from a small evaluator handed in by the test.
 * The expected strings pin down ordering, rounding and the handling of empty cells.
 */
#include "internal/reports/dashlogged.hpp"

#include <gtest/gtest.h>

namespace kel::reports {
namespace {

Cell S(const char* s) { return Cell(std::string(s)); }

// filterText names every filter whatever its table, while conds keeps those of the asked table
// plus the ones flagged as shared. So table 7 gets line, batch and shift, and the filter of table
// 8 appears in the text only.
TEST(Filters, CondsAndSummary) {
  rowSource src;
  src.filters = {
      dashboards::Filter{"line", "Line", 7, "line", "=", "L2"},
      dashboards::Filter{"batch", "Batch", 7, "batch", "in", "7, 9"},
      dashboards::Filter{"shift", "Shift", 7, "shift", "=", " A ", true},
      dashboards::Filter{"other", "Other", 8, "x", "=", "1"},
  };
  EXPECT_EQ(filterText(src), "Line = L2; Batch in 7, 9; Shift = A; Other = 1");
  auto c = conds(src, 7);
  ASSERT_EQ(c.size(), 3u);
  // The value of an "in" filter is split at commas and trimmed, so "7, 9" becomes two values.
  EXPECT_EQ(c[1].Values, (std::vector<std::string>{"7", "9"}));
  EXPECT_EQ(c[2].Values, (std::vector<std::string>{"A"}));
  auto nine = conds(src, 9);
  ASSERT_EQ(nine.size(), 1u);  // the shared column only
  EXPECT_EQ(nine[0].Column, "shift");

  // An empty choice turns its filter off; an empty op keeps the filter's.
  src.choices["line"] = FilterChoice{"", ""};
  // The text repeats the choice as typed, "3, ,4", but the condition drops the blank part and
  // holds 3 and 4.
  src.choices["batch"] = FilterChoice{"", "3, ,4"};
  src.choices["shift"] = FilterChoice{"!=", "B"};
  // Three shapes of screen condition: a plain one with two values, a group without a column of its
  // own, and one without values. The text shows just the plain one; conds also passes the group on
  // and drops the one without values, which gives batch, shift, grade and the group, four in all.
  src.screen = {WhereCond{"grade", "=", {"x", "y"}, {}, {}},
                WhereCond{"", "", {}, {WhereCond{"a", "=", {"1"}, {}, {}}}, {}},
                WhereCond{"empty", "=", {}, {}, {}}};
  EXPECT_EQ(filterText(src), "Batch in 3, ,4; Shift != B; Other = 1; grade = x, y");
  c = conds(src, 7);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].Values, (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(c[1].Op, "!=");
  EXPECT_EQ(c[2].Column, "grade");
  EXPECT_TRUE(c[3].IsGroup());
  EXPECT_EQ(splitList("a, b,,c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitList("").empty());
}

// The cases cover the edges of matching. A range takes its bounds in either order and includes
// both ends, so 10 and 5 accept 5, 7 and 10 but not 11. Equality ignores case and outer blanks,
// and a true cell equals "ON". "gt" needs numbers on both sides, so "abd" is not greater than
// "abc". An empty cell fails even "ne", and an unknown operator matches nothing.
TEST(Rules, Matches) {
  struct Case {
    cellRule r;
    Cell v;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"*", "gt", "10"}, S("12"), true},
      {{"*", "gt", "10"}, S("abc"), false},
      {{"*", "eq", "ON"}, Cell(true), true},
      {{"*", "between", "10", "5"}, Cell(5.0), true},
      {{"*", "between", "10", "5"}, Cell(int32_t{7}), true},
      {{"*", "between", "10", "5"}, Cell(10.0f), true},
      {{"*", "between", "10", "5"}, Cell(11.0), false},
      {{"*", "between", "10", "x"}, Cell(7.0), false},
      {{"*", "ne", "abc"}, Cell(int64_t{3}), true},
      {{"*", "eq", " Abc "}, S("abc"), true},
      {{"*", "gt", "abc"}, S("abd"), false},
      {{"*", "ne", "1"}, Cell{}, false},
      {{"*", "like", "1"}, Cell(1.0), false},
  };
  // The index is printed on a failure, since the cases have no names.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cases[i].r.matches(cases[i].v), cases[i].want) << i;

  // The first matching rule in list order wins, not the most specific one: 120 meets both rules,
  // yet the "*" rule stands first and gives green. -1 meets neither, and the result is null.
  const std::vector<cellRule> rules = {{"*", "gt", "0", "", "", "green"},
                                       {"temp", "gt", "100", "", "", "red"}};
  const cellRule* r = firstRule(rules, "temp", Cell(120.0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bg, "green");
  EXPECT_EQ(firstRule(rules, "temp", Cell(-1.0)), nullptr);

  // The decimals apply to the fractional number only; the integer and the boolean print as they
  // are. Booleans are "1" at this level, and the words on and off come from shapeTable.
  EXPECT_EQ(cellText(Cell(3.14159), 2, nullptr), "3.14");
  EXPECT_EQ(cellText(Cell(true), 2, nullptr), "1");
  EXPECT_EQ(cellText(Cell(int64_t{7}), 2, nullptr), "7");
  // 86399 is one second short of a full day after the epoch, and a null zone reads it as UTC.
  EXPECT_EQ(cellText(Cell(core::WallTime(std::chrono::seconds(86399))), 0, nullptr),
            "1970-01-01 23:59:59");
}

// Builds an input table whose columns are all declared "text", whatever the cells hold. The types
// are sized from l.names because the parameter has already been moved from.
Logged table(std::vector<std::string> names, std::vector<std::vector<Cell>> rows) {
  Logged l;
  l.names = std::move(names);
  l.types.assign(l.names.size(), "text");
  l.rows = std::move(rows);
  return l;
}

// Flattens one column of the shaped table. A group heading has a label instead of cell texts, so
// it becomes "#" plus the label; for the other items col must be a valid index, as nothing checks
// it.
std::vector<std::string> column(const shapedTable& t, size_t col) {
  std::vector<std::string> out;
  for (const auto& it : t.items) out.push_back(it.kind == "group" ? "#" + it.label : it.texts[col]);
  return out;
}

// Ascending order puts numbers first by value, with the text "10" counted as a number, then texts
// without regard to case, then empty cells. Descending reverses the values but still leaves the
// empty cells last. An unknown sort column keeps the order of the input.
TEST(Shape, SortOrder) {
  const Logged in = table({"ts", "v"}, {{Cell{}, S("1a")},
                                        {Cell{}, Cell{}},
                                        {Cell{}, S("10")},
                                        {Cell{}, Cell(9.0)},
                                        {Cell{}, S("B")},
                                        {Cell{}, S("a")}});
  tableProps p;
  p.sortBy = "v";
  // No columns chosen: every column shows, the time first, so v is the second.
  EXPECT_EQ(column(shapeTable(in, p, nullptr, {}), 1),
            (std::vector<std::string>{"9", "10", "1a", "a", "B", ""}));
  p.sortDesc = true;
  EXPECT_EQ(column(shapeTable(in, p, nullptr, {}), 1),
            (std::vector<std::string>{"B", "a", "1a", "10", "9", ""}));
  p.sortBy = "missing";
  EXPECT_EQ(column(shapeTable(in, p, nullptr, {}), 1),
            (std::vector<std::string>{"1a", "", "10", "9", "B", "a"}));
}

TEST(Shape, ColumnsGroupsAndSums) {
  const Logged in = table({"ts", "line", "qty", "note"}, {{Cell{}, S("L2"), Cell(3.1), S("x")},
                                                          {Cell{}, S(""), Cell(-0.001), S("y")},
                                                          {Cell{}, S("L2"), Cell(4.0), S("x")},
                                                          {Cell{}, S("L1"), Cell(2.0), S("x")}});
  tableProps p;
  p.decimals = 2;
  // A repeated column and an unknown one are dropped, which leaves qty and line in the order
  // chosen.
  p.columns = {"qty", "line", "qty", "nope"};
  shapedTable t = shapeTable(in, p, nullptr, {});
  EXPECT_EQ(t.names, (std::vector<std::string>{"qty", "line"}));
  // A fraction is padded to two decimals, a whole number drops them, and -0.001 rounds to "0.00"
  // without a minus sign.
  EXPECT_EQ(column(t, 0), (std::vector<std::string>{"3.10", "0.00", "4", "2"}));

  p.columns = {"line", "qty"};
  // Groups follow the first appearance of each value and gather rows that are not adjacent: both
  // L2 rows land in the first group. An empty value gets a dash as its label. The sums round to
  // two decimals without padding, so 3.1 + 4 prints "7.1", and the total of 9.099 prints "9.1".
  p.groupBy = "line";
  p.columnLabels = {{"line", " Line "}};
  p.totals = {{"qty", "sum"}};
  t = shapeTable(in, p, nullptr, {});
  EXPECT_EQ(column(t, 0),
            (std::vector<std::string>{"#Line: L2", "L2", "L2", "Subtotal", "#Line: \u2014", "",
                                      "Subtotal", "#Line: L1", "L1", "Subtotal", "Total"}));
  EXPECT_EQ(column(t, 1),
            (std::vector<std::string>{"#Line: L2", "3.10", "4", "7.1", "#Line: \u2014", "0.00", "0",
                                      "#Line: L1", "2", "2", "9.1"}));

  // Sums on a hidden column alone: the rows hold only their labels.
  p.groupBy.clear();
  p.totals = {{"note", "count"}};
  t = shapeTable(in, p, nullptr, {});
  ASSERT_EQ(t.items.back().kind, "total");
  EXPECT_EQ(t.items.back().texts, (std::vector<std::string>{"Total", ""}));

  // avg over texts is empty, count counts them; the label goes to the first free column.
  p.columns = {"note", "line"};
  // The count is 3 out of four rows because the empty line is not counted. Both shown columns have
  // a sum of their own here, so no column is free and the word "Total" is not printed. A sum
  // without a function is ignored.
  p.totals = {{"note", "avg"}, {"line", "count"}, {"qty", ""}};
  t = shapeTable(in, p, nullptr, {});
  EXPECT_EQ(t.items.back().texts, (std::vector<std::string>{"", "3"}));
  // With nothing but an ignored sum there is no total row, just the four data rows.
  p.totals = {{"qty", ""}};
  EXPECT_EQ(shapeTable(in, p, nullptr, {}).items.size(), 4u);

  // distinct compares the shown texts only.
  p.totals.clear();
  // The two L2 rows differ in qty, which is not shown, so they merge into one.
  p.distinct = true;
  EXPECT_EQ(column(shapeTable(in, p, nullptr, {}), 1), (std::vector<std::string>{"L2", "", "L1"}));

  tableProps plain;
  EXPECT_EQ(column(shapeTable(table({"ts", "v"}, {{Cell{}, Cell(0.125)}}), plain, nullptr, {}), 1),
            (std::vector<std::string>{"0.13"}));
}

// The row table shows what the screen shows: the time column unless columns are chosen
// without it (or it is hidden), and on/off for booleans unless a format says otherwise.
TEST(Shape, TimeColumnAndBooleansAsOnTheScreen) {
  // The test zone is UTC, so the expected clock time does not depend on the machine.
  const core::WallTime at = core::WallTime(std::chrono::seconds(1767268800));  // 2026-01-01 12:00
  Logged in = table({"ts", "run", "qty"},
                    {{Cell(at), Cell(true), Cell(2.0)}, {Cell(at), Cell(false), Cell(3.0)}});
  struct Case {
    std::vector<std::string> columns;
    bool hideTime;
    std::vector<std::string> names;
  };
  // An empty choice means all columns in table order. A choice keeps its own order and has the
  // time only if it names it, and hideTime removes the time even then.
  for (const auto& c : std::vector<Case>{{{}, false, {"ts", "run", "qty"}},
                                         {{}, true, {"run", "qty"}},
                                         {{"qty", "run"}, false, {"qty", "run"}},
                                         {{"run", "ts"}, false, {"run", "ts"}},
                                         {{"run", "ts"}, true, {"run"}}}) {
    tableProps p;
    p.columns = c.columns;
    p.hideTime = c.hideTime;
    EXPECT_EQ(shapeTable(in, p, date::locate_zone("UTC"), {}).names, c.names)
        << c.columns.size() << c.hideTime;
  }
  tableProps p;
  const shapedTable t = shapeTable(in, p, date::locate_zone("UTC"), {});
  EXPECT_EQ(column(t, 0), (std::vector<std::string>{"2026-01-01 12:00:00", "2026-01-01 12:00:00"}));
  EXPECT_EQ(column(t, 1), (std::vector<std::string>{"on", "off"}));
  // With the "text" format the same booleans print as TRUE and FALSE.
  p.colStyles["run"].format = dataFormat{.kind = "text"};
  EXPECT_EQ(column(shapeTable(in, p, nullptr, {}), 1), (std::vector<std::string>{"TRUE", "FALSE"}));
}

TEST(Shape, CalculatedColumnsAndRules) {
  const Logged in = table({"ts", "a"}, {{Cell{}, Cell(2.0)}, {Cell{}, Cell(5.0)}});
  tableProps p;
  p.columns = {"a"};
  // Names are trimmed, and an entry with no name or a blank formula is skipped. The entries run in
  // list order and each result joins the row, so "plus" can read "double".
  p.calcColumns = {{" double ", "=a*2"}, {"plus", "double+1"}, {"", "x"}, {"empty", " "}};
  // For a = 5 the value is 5 * 2 + 1 = 11, above 10, and the rule's text replaces it. For a = 2 it
  // is 5 and stays.
  p.cellRules = {{"plus", "gt", "10", "", "big"}};
  // A tiny evaluator: "=a*2" and "double+1" over the row.
  rowFormulaFn eval = [](std::string_view f, const std::map<std::string, Cell>& row) -> Cell {
    if (f == "=a*2") return *numOf(row.at("a")) * 2;
    // at() throws when "double" is not in the row, so a wrong order of evaluation would fail the
    // test.
    if (f == "double+1") return *numOf(row.at("double")) + 1;
    return Cell{};
  };
  shapedTable t = shapeTable(in, p, nullptr, eval);
  EXPECT_EQ(t.names, (std::vector<std::string>{"a", "double", "plus"}));
  EXPECT_EQ(column(t, 2), (std::vector<std::string>{"5", "big"}));
  p.sortBy = "plus";
  p.sortDesc = true;
  EXPECT_EQ(column(shapeTable(in, p, nullptr, eval), 0), (std::vector<std::string>{"5", "2"}));
}

TEST(Shape, FixedNumbers) {
  struct Case {
    std::optional<int> d;
    double x;
    std::string want;
  };
  const std::vector<Case> cases = {{2, 3.14159, "3.14"}, {2, 3.1, "3.10"}, {2, 3, "3"},
                                   {2, -0.001, "0.00"},  {{}, 3.1, "3.1"}, {{}, 0.125, "0.13"},
                                   {1, 0.25, "0.2"},     {1, 0.35, "0.3"}};
  for (const auto& c : cases) EXPECT_EQ(fixedNum(c.d, c.x), c.want) << c.x;
}

// A value of the wrong type is skipped on its own and the rest is still read: the 3 among the
// columns, the number as sortBy and the text as hideTime. A null for decimals leaves them unset,
// and text that is not JSON yields plain defaults.
TEST(Props, WrongTypesKeepDefaults) {
  tableProps t = readTableProps(
      R"({"tableId":7,"columns":["a",3],"sortBy":5,"decimals":1,"hideTime":"yes",)"
      R"("colStyles":{"a":{"align":"right","format":{"kind":"number","decimals":null}}},)"
      R"("totals":{"a":"sum","b":1},"unknown":1})");
  EXPECT_EQ(t.tableId, 7);
  EXPECT_EQ(t.columns, (std::vector<std::string>{"a"}));
  EXPECT_EQ(t.sortBy, "");
  EXPECT_EQ(t.decimals, std::optional<int>(1));
  EXPECT_FALSE(t.hideTime);
  ASSERT_TRUE(t.colStyles["a"].format);
  EXPECT_EQ(t.colStyles["a"].format->kind, "number");
  EXPECT_FALSE(t.colStyles["a"].format->decimals);
  EXPECT_EQ(t.totals.size(), 1u);
  EXPECT_EQ(readTableProps("{not json").tableId, 0);
  xyProps x =
      readXYProps(R"({"tableId":3,"xMin":1.5,"refLines":[{"axis":"x","value":80,"to":60}]})");
  EXPECT_EQ(x.xMin, std::optional<double>(1.5));
  ASSERT_EQ(x.refLines.size(), 1u);
  EXPECT_EQ(x.refLines[0].to, std::optional<double>(60));
}

}  // namespace
}  // namespace kel::reports
