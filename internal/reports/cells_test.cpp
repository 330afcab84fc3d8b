/*
 * Checks the cell helpers against tables of inputs and expected results, covering numbers, texts,
 * formatted values, aggregates and links. Comparisons are exact, even for floating-point results.
 * The formatting cases use a real time zone, so they need the time zone database at run time.
 */
#include "internal/reports/cells.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <cmath>

namespace kel::reports {
namespace {

using namespace std::chrono_literals;

core::WallTime at(int64_t unix) { return core::WallTime(std::chrono::seconds(unix)); }

TEST(Cells, Numbers) {
  // An empty optional means that the cell is no number for that function.
  struct Case {
    Cell v;
    std::optional<double> rule, num, numBool;
  };
  // The words tell the functions apart: "ON" is 1 for rules but no number for aggregates, while "
  // 12 " counts in both after trimming. "1e999" is too large for a double, so it is no number at
  // all.
  const std::vector<Case> cases = {
      {Cell{}, {}, {}, {}},
      {Cell(at(0)), {}, {}, {}},
      {Cell(true), 1, 1, 1},
      {Cell(int16_t{-3}), -3, -3, -3},
      {Cell(2.5f), 2.5, 2.5, 2.5},
      {Cell(std::string(" 12 ")), 12, 12, 12},
      {Cell(std::string("ON")), 1, {}, {}},
      {Cell(std::string("false")), 0, {}, {}},
      {Cell(std::string("abc")), {}, {}, {}},
      {Cell(std::string("1e999")), {}, {}, {}},
      {Cell(std::string("")), {}, {}, {}},
      {Cell(OtherCell{"12345678901234567890"}), {}, {}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ruleNumber(cases[i].v), cases[i].rule) << i;
    EXPECT_EQ(numOf(cases[i].v), cases[i].num) << i;
    EXPECT_EQ(numOrBool(cases[i].v), cases[i].numBool) << i;
  }
}

TEST(Cells, Texts) {
  struct Case {
    std::optional<int> d;
    double x;
    std::string want;
  };
  // Decimals outside 0..10 are clamped: 12 acts as 10 and -3 as 0, so 14.6 gives "15". 1e20 must
  // come out in full digits, without an exponent.
  const std::vector<Case> nums = {
      {{}, 3.14159, "3.14"}, {{}, 3.1, "3.1"},
      {{}, 0.125, "0.13"},   {{}, -0.001, "0"},
      {0, 2.5, "3"},         {0, -2.5, "-3"},
      {2, 1.005, "1.01"},    {12, 1.5, "1.5"},
      {-3, 14.6, "15"},      {{}, 1e20, "100000000000000000000"},
  };
  for (const auto& c : nums) EXPECT_EQ(cellNum(c.d, c.x), c.want) << c.x;
  EXPECT_EQ(toText(Cell(true)), "TRUE");
  EXPECT_EQ(toText(Cell(0.1 + 0.2)), "0.3");
  EXPECT_EQ(toText(Cell(0.1f)), "0.1");
  EXPECT_EQ(toText(Cell(int64_t{7})), "7");
  EXPECT_EQ(toText(Cell(OtherCell{"18446744073709551615"})), "18446744073709551615");
  // 2.675 is stored slightly below its written value, so it rounds down here; fixedDecimals has no
  // nudge like cellNum.
  EXPECT_EQ(fixedDecimals(2.675, 2), "2.67");
  EXPECT_EQ(fixedDecimals(-0.001, 2), "0.00");
}

TEST(Cells, FormatValue) {
  // Berlin is one hour ahead of UTC in December, hence 13:00 for noon below. locate_zone throws if
  // the zone is not found.
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  const Cell noon = at(1765713600);  // 2025-12-14 12:00 UTC
  struct Case {
    Cell v;
    dataFormat f;
    std::optional<int> def;
    std::string want;
  };
  // A format's own decimals beat def: 1 against 3 gives "3.1". Text that is no number passes
  // through unchanged under "number", and an empty text gets no prefix.
  const std::vector<Case> cases = {
      {Cell{}, {"number"}, {}, ""},
      {Cell(std::string()), {.prefix = "x"}, {}, ""},
      {Cell(1234567.891), {"number", {}, true}, {}, "1,234,567.89"},
      {Cell(-1234.6), {"number", 0, true}, {}, "-1,235"},
      {Cell(0.256), {"percent"}, {}, "26 %"},
      {Cell(0.256), {"percent", 1}, {}, "25.6 %"},
      {Cell(std::string("abc")), {"number"}, {}, "abc"},
      {noon, {"date"}, {}, "14/12/2025"},
      {noon, {"time"}, {}, "13:00:00"},
      {Cell(std::string("2025-12-14T12:00:00Z")), {"datetime"}, {}, "14/12/2025 13:00:00"},
      {noon, {}, {}, "2025-12-14 13:00:00"},
      {Cell(std::string("2025-12-14T12:00:00Z")), {}, {}, "2025-12-14 13:00:00"},
      {Cell(true), {}, {}, "true"},
      {Cell(3.14159), {}, 3, "3.142"},
      {Cell(3.14159), {.decimals = 1, .prefix = "€ ", .suffix = " kg"}, 3, "€ 3.1 kg"},
      {Cell(12345.0), {.thousands = true}, {}, "12,345"},
      {Cell(std::string("word")), {"text"}, {}, "word"},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(formatValue(cases[i].v, cases[i].f, cases[i].def, berlin), cases[i].want) << i;
}

TEST(Cells, Aggregates) {
  // Four of the six cells count, but only three are numbers: 90, true as 1, and 5. So the sum is
  // 96 and the average 32.
  const std::vector<Cell> vals = {Cell{},     Cell(std::string("")), Cell(std::string("90")),
                                  Cell(true), Cell(int32_t{5}),      Cell(std::string("x"))};
  EXPECT_EQ(aggregateVals("count", vals), Cell(4.0));
  EXPECT_EQ(aggregateVals("first", vals), Cell(std::string("90")));
  EXPECT_EQ(aggregateVals("last", vals), Cell(std::string("x")));
  EXPECT_EQ(aggregateVals("sum", vals), Cell(96.0));
  EXPECT_EQ(aggregateVals("avg", vals), Cell(32.0));
  EXPECT_EQ(aggregateVals("min", vals), Cell(1.0));
  EXPECT_EQ(aggregateVals("max", vals), Cell(90.0));
  EXPECT_EQ(aggregateVals("median", vals), Cell{});
  EXPECT_EQ(aggregateVals("avg", {Cell(std::string("a")), Cell(std::string("b"))}), Cell{});
}

TEST(Cells, Links) {
  struct Case {
    std::optional<cellEvent> ev;
    std::string text, want;
  };
  // The scheme and {value} match in any letter case, and the target's own spelling is kept. Other
  // schemes, other actions and a missing event give an empty link.
  const std::vector<Case> cases = {
      {cellEvent{"link", " https://example.test/{value} "}, "a b/c",
       "https://example.test/a%20b%2Fc"},
      {cellEvent{"link", "HTTP://x.test/{VALUE}?q={Value}"}, "7", "HTTP://x.test/7?q=7"},
      {cellEvent{"link", "javascript:alert({value})"}, "1", ""},
      {cellEvent{"link", "ftp://x.test/{value}"}, "1", ""},
      {cellEvent{"open", "https://x.test/"}, "1", ""},
      {std::nullopt, "1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(linkURL(c.ev, c.text), c.want) << c.want;
}

}  // namespace
}  // namespace kel::reports
