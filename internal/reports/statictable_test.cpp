/*
 * Runs the formula engine and the display formats on fixed inputs and compares the results as
 * text. Most formula tests put cells in a grid, take a sheet from it, evaluate a formula and print
 * the result with show, so an error such as #CYCLE! is compared like an ordinary value. Others go
 * through computeStatic, staticWork and staticFinding, which take a whole table, or through
 * rowFormula, which takes named values. The expected results also pin the limits on nesting,
 * length, range size and total work. A sheet reads its grid while it evaluates, so the grid must
 * outlive it.
 */
#include "internal/reports/statictable.hpp"

#include <date/tz.h>

#include <gtest/gtest.h>

#include <cmath>

#include "internal/reports/tableformat.hpp"

namespace kel::reports {
namespace {

// A sheet over fixed cells: texts beginning with "=" are formulas, others labels.
struct grid {
  std::map<std::string, std::string> cells;
  fSheet sheet() const {
    return newSheet([this](const std::string& key) {
      auto it = cells.find(key);
      // An empty text counts as no cell at all: A2 with "" gives the same source as an address
      // that is absent from the map.
      if (it == cells.end() || it->second.empty()) return cellSource{};
      // The "=" is cut off because a formula is handed over without it: "=B1" becomes "B1".
      if (!it->second.empty() && it->second[0] == '=') return cellSource{it->second.substr(1), {}};
      return cellSource{std::nullopt, Cell(it->second)};
    });
  }
};

// n copies of a, then b, then m copies of c.
std::string repeat(size_t n, char a, std::string_view b, size_t m = 0, char c = ' ') {
  std::string out(n, a);
  out.append(b);
  out.append(m, c);
  return out;
}

// Texts come out in quotes, so the number 15 and the text '15' cannot pass for each other. Error
// values are texts too and therefore show as '#N/A'.
std::string show(const Cell& c) {
  if (IsNothing(c)) return "<empty>";
  if (const auto* s = std::get_if<std::string>(&c)) return "'" + *s + "'";
  return toText(c);
}

TEST(Formula, SingleFormulas) {
  const grid g{
      {{"A1", "4"}, {"A2", ""}, {"B1", "abc"}, {"C1", "12"}, {"C2", "abc"}, {"C3", "=TRUE"}}};
  // Some rows pin rules that are easy to break. In 1&2+3 the sum goes first, so 1 is joined to 5
  // and gives the text 15. AVERAGE(A1,A2) is (4+0)/2 = 2 because an empty cell named alone counts
  // as 0, while AVERAGE(A1:A2) is 4/1 = 4 because a range skips it. SUM(C1:C3) takes only the 12
  // and passes over the text and the TRUE, yet SUM(1,'a') fails because the text is given
  // directly. 'a'/0 reports the zero divisor, not the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1+2*3", "7"},
      {"-2*3", "-6"},
      {"2-3-4", "-5"},
      {"1&2+3", "'15'"},
      {"1<2<3", "TRUE"},
      {"--5", "5"},
      {"1/0", "'#DIV/0!'"},
      {"'a'/0", "'#DIV/0!'"},
      {"'a'+1", "'#VALUE!'"},
      {"'1'+1", "2"},
      {"' '+1", "'#VALUE!'"},
      {"''+1", "1"},
      {"2^3", "'#ERROR!'"},
      {"5%", "'#ERROR!'"},
      {"1.", "'#ERROR!'"},
      {"(1", "'#ERROR!'"},
      {"1 2", "'#ERROR!'"},
      {"SUM(1,,2)", "'#ERROR!'"},
      {"SUM(1,)", "'#ERROR!'"},
      {"foo", "'#NAME?'"},
      {"FOO(1)", "'#NAME?'"},
      {"LOG10(2)", "'#NAME?'"},
      {"$A1(", "'#ERROR!'"},
      {"IF(1)", "'#N/A'"},
      {"IFS(FALSE,1)", "'#N/A'"},
      {"IFS(FALSE,1,TRUE,'y')", "'y'"},
      {"A1:B2", "'#VALUE!'"},
      {"'It''s'", "'It's'"},
      {"\"say \"\"hi\"\"\"", "'say \"hi\"'"},
      {"upper(b1)", "'ABC'"},
      {"$A$1", "'4'"},
      {"$A$1*2", "8"},
      {"ROUND(2.5,0)", "3"},
      {"ROUND(-2.5,0)", "-3"},
      {"ROUND(1234,-2)", "1200"},
      {"ROUND(1.005,2)", "1.01"},
      {"AVERAGE()", "'#DIV/0!'"},
      {"SUM()", "0"},
      {"MAX()", "0"},
      {"AND()", "TRUE"},
      {"OR()", "FALSE"},
      {"NOT()", "TRUE"},
      {"IFERROR(1/0)", "<empty>"},
      {"IFERROR(1/0,'x')", "'x'"},
      {"IFERROR('#N/A','x')", "'x'"},
      {"'abc'='ABC'", "TRUE"},
      {"'10'=10", "TRUE"},
      {"'true'=TRUE", "TRUE"},
      {"A2=0", "TRUE"},
      {"A2=''", "TRUE"},
      {"LEN('héllo')", "5"},
      {"LOWER('ÄÖÜ STRASSE')", "'äöü strasse'"},
      {"UPPER('straße')", "'STRASSE'"},
      {"TRIM('  a   b ')", "'a b'"},
      {"'x'&1/3", "'x0.33'"},
      {"1e999", "+Inf"},
      {"1e999+1", "'#VALUE!'"},
      {"AVERAGE(A1,A2)", "2"},
      {"AVERAGE(A1:A2)", "4"},
      {"SUM(C1:C3)", "12"},
      {"AND(C3:C3)", "TRUE"},
      {"SUM(1,'a')", "'#VALUE!'"},
      {"SUM(A1:ZZZ99999999)", "'#VALUE!'"},
      {"CONCAT(A1,'-',C1:C3)", "'4-12'"},
      {"IF(A1>3,'HIGH','OK')", "'HIGH'"},
      {"ABS(-3)", "3"},
      {"MIN(3,1,2)", "1"},
      {"OR(0,A1)", "TRUE"},
  };
  for (const auto& [formula, want] : cases) {
    // Each formula gets a new sheet, so nothing left over from one evaluation can change the next.
    fSheet s = g.sheet();
    EXPECT_EQ(show(s.evalSafe(formula)), want) << formula;
  }
}

TEST(Formula, ReferencesCyclesAndBounds) {
  // A1 and B1 form a loop of two and C1 a loop of one. D1 holds an error as a plain label, which
  // D2 must pass on like a computed one. K1 compares the text "1" with the number 1 and must find
  // them equal.
  grid g{{{"A1", "=B1"},
          {"B1", "=A1"},
          {"C1", "=C1"},
          {"D1", "#REF!"},
          {"D2", "=D1"},
          {"E1", "=1/0"},
          {"E2", "=E1+1"},
          {"J4", "1"},
          {"K1", "=IF(J4=1,'UP','Down')"}}};
  // The values are asked of one sheet in turn, so B1 must still report the cycle after A1's
  // evaluation has already been through it.
  fSheet s = g.sheet();
  EXPECT_EQ(show(s.value("A1")), "'#CYCLE!'");
  EXPECT_EQ(show(s.value("B1")), "'#CYCLE!'");
  EXPECT_EQ(show(s.value("C1")), "'#CYCLE!'");
  EXPECT_EQ(show(s.value("D2")), "'#REF!'");
  EXPECT_EQ(show(s.value("E2")), "'#DIV/0!'");
  EXPECT_EQ(show(s.value("K1")), "'UP'");

  // Deep nesting, long formulas and long reference chains end in an error, not a crash.
  fSheet t = g.sheet();
  // The parentheses match and the formula would be 1, so the error can come only from a limit and
  // not from the syntax.
  EXPECT_EQ(show(t.evalSafe(repeat(10000, '(', "1", 10000, ')'))), "'#ERROR!'");
  // An even number of minus signs would give 1 if nesting had no limit.
  EXPECT_EQ(show(t.evalSafe(repeat(5000, '-', "1"))), "'#ERROR!'");
  std::string chain = "1";
  for (int i = 0; i < 3000; ++i) chain += "+1";
  EXPECT_EQ(show(t.evalSafe(chain)), "'#ERROR!'");
  // Blanks add no depth and no terms, so this one fails for its length of 9001 characters alone.
  EXPECT_EQ(show(t.evalSafe(repeat(9000, ' ', "1"))), "'#ERROR!'");
  std::string ok = "1";
  // The counterpart to the failures above: 99 additions to 1 must still work and give 100, so the
  // limits cannot be tightened below that.
  for (int i = 0; i < 99; ++i) ok += "+1";
  EXPECT_EQ(show(t.evalSafe(ok)), "100");
  grid long_;
  // A1 needs A2, A2 needs A3 and so on to the empty A3001. No cell is met twice, so this is not a
  // cycle, and the value would be 3000 if the chain could be followed to its end.
  for (int i = 1; i <= 3000; ++i)
    long_.cells["A" + std::to_string(i)] = "=A" + std::to_string(i + 1) + "+1";
  fSheet l = long_.sheet();
  EXPECT_EQ(show(l.value("A1")), "'#ERROR!'");

  // Columns count from 0 and letters may be in either case. There is no zero digit, so after Z
  // (25) comes AA (26), and ZZ is 26 + 26*26 - 1 = 701.
  EXPECT_EQ(colIndex("A"), 0);
  EXPECT_EQ(colIndex("z"), 25);
  EXPECT_EQ(colIndex("AA"), 26);
  EXPECT_EQ(colIndex("ZZ"), 701);
  EXPECT_EQ(colIndex("AAA"), 702);
  // cellKey takes the row first, both counted from 0, and writes the row plus one; row -1
  // therefore gives A0.
  EXPECT_EQ(cellKey(0, 701), "ZZ1");
  EXPECT_EQ(cellKey(-1, 0), "A0");
  // parseRef returns the column first, the reverse of cellKey's arguments: J4 is column 9, row 3.
  EXPECT_EQ(parseRef("J4"), (std::pair<int64_t, int64_t>{9, 3}));
  EXPECT_TRUE(isErrValue(Cell(std::string("#N/A"))));
  EXPECT_TRUE(isErrValue(Cell(std::string("#DIV/0!"))));
  // A leading "#" and a closing "!" are not enough: lower-case letters or nothing in between make
  // it an ordinary text.
  EXPECT_FALSE(isErrValue(Cell(std::string("#hello!"))));
  EXPECT_FALSE(isErrValue(Cell(std::string("#!"))));
}

// A sheet that knows which cells it holds gives the results of one that reads every
// address, errors included, in the same order.
TEST(Formula, RangesReadOnlyTheCellsHeld) {
  // The cells cover what a sparse reading could get wrong: a text among numbers, an error in C2, a
  // far corner at CV1000, and formulas (Z9, AA9) that read other cells when a range reaches them.
  grid g{{{"A1", "1"},
          {"B1", "x"},
          {"C1", "2.5"},
          {"A2", "TRUE"},
          {"C2", "=1/0"},
          {"B3", "4"},
          {"CV1000", "7"},
          {"Z9", "=SUM(A1:C1)"},
          {"AA9", "=Z9*2"}}};
  std::vector<std::pair<int64_t, int64_t>> held;
  // The map sorts keys as text, so AA9 comes before B1 and the list is not in sheet order.
  // parseRef's result is used unchecked, so every key in the grid must be a valid address.
  for (const auto& [k, v] : g.cells) held.push_back(*parseRef(k));
  const char* formulas[] = {"SUM(A1:C1)",           "SUM(A1:CV1000)",
                            "AVERAGE(A1:B3)",       "MIN(B1:C3)",
                            "MAX(A1:CV1000)",       "SUM(A3:C3,A1)",
                            "AND(A1:C1)",           "OR(B1:B2)",
                            "CONCAT(A1:C3)",        "SUM(C1:C3)",
                            "SUM(D1:Y8)",           "AVERAGE(D1:D4)",
                            "SUM(Z9:AA9)",          "IFERROR(SUM(A1:C2),-1)",
                            "SUM(A1:C1)+SUM(A1:C1)"};
  for (const char* f : formulas) {
    fSheet every = g.sheet();
    fSheet sparse = g.sheet();
    // The two sheets differ only in this call, so a difference in the results comes from skipping
    // the cells not held.
    sparse.holds(held);
    EXPECT_EQ(show(sparse.evalSafe(f)), show(every.evalSafe(f))) << f;
  }
  fSheet s = g.sheet();
  s.holds(held);
  EXPECT_EQ(show(s.evalSafe("SUM(A1:CV1000)")), "'#DIV/0!'");  // C2 comes before CV1000
  // A1 gives 1, C1 gives 2.5 and CV1000 gives 7; B1 is text and is passed over.
  EXPECT_EQ(show(s.evalSafe("SUM(A1:C1,CV1000)")), "10.5");

  // An empty sheet: the biggest range reads nothing, as a row formula's ranges do.
  int resolved = 0;
  fSheet none([&](const std::string&) {
    ++resolved;
    return cellSource{};
  });
  // An empty list says that no cell is held, which differs from not calling holds, where each
  // address of a range is read.
  none.holds({});
  EXPECT_EQ(show(none.evalSafe("SUM(A1:CV1000)")), "0");
  EXPECT_EQ(show(none.evalSafe("AND(F0:CAD32)")), "TRUE");
  // The results above would be the same if every address were asked, so only this count proves
  // that none was.
  EXPECT_EQ(resolved, 0);
  EXPECT_EQ(show(rowFormula("SUM(A1:CV1000)", {})), "0");
  EXPECT_EQ(show(rowFormula("AND(F0:Cad32)", {})), "TRUE");
  // The range adds 0 and x is 2, so a range and a named value work in one formula.
  EXPECT_EQ(show(rowFormula("SUM(A1:A2)+x", {{"x", Cell(2.0)}})), "2");
}

// Many formulas over the same big range read it once: the work follows the cells and the
// ranges, not their product.
TEST(Formula, ARangeNamedAgainIsReadOnce) {
  staticProps p;
  p.staticRows = 1000;
  p.staticCols = 100;
  for (int r = 0; r < 1000; ++r)
    for (int c = 0; c < 99; ++c) p.cells[cellKey(r, c)].text = std::to_string(r % 7);
  // CU is column 98, so the range covers the 99 filled columns, and the formulas stand beside it
  // in column 99 (CV), where they cannot include themselves.
  for (int r = 0; r < 400; ++r) p.cells[cellKey(r, 99)].text = "=SUM(A1:CU1000)";
  int asked = 0;
  const auto texts = computeStatic(p, nullptr, nullptr, [&] {
    ++asked;
    return false;
  });
  // One column holds 142 full runs of 0 to 6, each 21, then 0 to 5, which is 15: 2982 + 15 = 2997,
  // and 99 columns give 296703.
  EXPECT_EQ(texts.at("CV1"), "296703");
  EXPECT_EQ(texts.at("CV400"), "296703");
  // The stop check comes once per 4096 steps: 100,000 cells and one reading of the range
  // are a few dozen of them, 400 readings would be ten thousand.
  EXPECT_LT(asked, 100);

  // A stop that says so ends the job.
  int calls = 0;
  // The callback answers true from its third call on, so the job must have asked at least three
  // times before it throws.
  EXPECT_THROW(computeStatic(p, nullptr, nullptr, [&] { return ++calls > 2; }), fStop);
}

TEST(Formula, TheWorkOfATableIsCappedAtTheCellThatPassesIt) {
  // Builds a table as JSON with the formula in CV1, CV2 and so on. The formula goes in unescaped,
  // so it must hold no quotes or backslashes. B1 is in mode auto and its large sum must add
  // nothing to the work counted.
  auto table = [](int formulas, const std::string& formula) {
    std::string cells;
    for (int i = 1; i <= formulas; ++i)
      cells += (i > 1 ? "," : "") + std::string("\"CV") + std::to_string(i) + "\":{\"text\":\"" +
               formula + "\"}";
    return "{\"staticRows\":1000,\"staticCols\":100,\"cells\":{" + cells +
           ",\"A1\":{\"text\":\"5\"},\"B1\":{\"mode\":\"auto\",\"text\":\"=SUM(A1:CU1000)\"}}}";
  };
  struct Case {
    int formulas;
    std::string formula;
    int64_t cells;
    std::string over;
  };
  // Work is counted in cells read, and a cell named alone counts as one: A1, B2 and the ten of
  // A1:A10 make 12 for each formula. One reading of A1:CU1000 is 99,000, so 505 of them make
  // 49,995,000 and still pass, while the 506th makes 50,094,000 and does not. The last row passes
  // the cap with a single range.
  for (const auto& c : std::vector<Case>{
           {400, "=SUM(A1:CU1000)", 400 * 99000, ""},
           {2, "=A1+B2*SUM(A1:A10)", 2 * 12, ""},
           // Keys in order: CV1, CV10, CV100, ...; the 506th of them passes the cap.
           {600, "=SUM(A1:CU1000)", 0, "CV554"},
           {1, "=SUM(A1:ZZZ100000)", 0, "CV1"},
       }) {
    const staticWorkAt w = staticWork(table(c.formulas, c.formula));
    EXPECT_EQ(w.over, c.over) << c.formulas << " " << c.formula;
    // The count is compared only for tables under the cap; the 0 in the other rows is not an
    // expected value.
    if (c.over.empty()) {
      EXPECT_EQ(w.cells, c.cells) << c.formula;
    }
  }
  EXPECT_TRUE(staticWork("not json").over.empty());
}

TEST(Formula, RowFormulas) {
  // Names match without regard to case, as load finds Load. X1 is here to clash with a cell
  // address.
  const std::map<std::string, Cell> row{
      {"Load", Cell(int32_t{4})},
      {"X1", Cell(9.0)},
      {"bad", Cell(std::string("#DIV/0!"))},
      {"at", Cell(core::WallTime(std::chrono::seconds(1709649000)))}};
  EXPECT_EQ(show(rowFormula("= load*2", row)), "8");
  EXPECT_EQ(show(rowFormula("", row)), "<empty>");
  EXPECT_EQ(show(rowFormula(" = ", row)), "<empty>");
  // X1 is read as a cell address before the row's names are tried, and a row formula has no cells,
  // so the result is 0 and not 18.
  EXPECT_EQ(show(rowFormula("X1*2", row)), "0");
  EXPECT_EQ(show(rowFormula("missing+1", row)), "'#NAME?'");
  EXPECT_EQ(show(rowFormula("bad", row)), "'#DIV/0!'");
  EXPECT_EQ(show(rowFormula("'at '&at", row)), "'at 2024-03-05 14:30:00 +0000 UTC'");
  EXPECT_EQ(show(rowFormula(repeat(10000, '(', "1"), row)), "'#ERROR!'");

  // Without a number of decimals two are used. Trailing zeros are dropped, so 2.5 at two decimals
  // stays 2.5, and a value that rounds to zero loses its minus sign.
  EXPECT_EQ(cellNum(std::nullopt, 3.14159), "3.14");
  EXPECT_EQ(cellNum(2, 2.5), "2.5");
  EXPECT_EQ(cellNum(0, 0.5), "1");
  EXPECT_EQ(cellNum(15, 0.123456789012345), "0.123456789");
  EXPECT_EQ(cellNum(2, -0.001), "0");
  EXPECT_EQ(cellNum(0, 1e21), "1000000000000000000000");
  EXPECT_EQ(cellNum(0, -INFINITY), "-Inf");
  EXPECT_EQ(cellNum(0, NAN), "NaN");
}

TEST(Formula, FindingsOfWrittenFormulas) {
  // A finding is for what fails whatever the cells hold, so a division by zero gives none. An
  // unknown name in IFERROR's first argument is covered by the fallback, but one in the fallback
  // itself is reported.
  const std::pair<const char*, const char*> cases[] = {
      {"=IF(A1>3,\"HIGH\",\"OK\")", ""},
      {"=sum(A1:B2)/0", ""},  // fails only on values
      {"=IFERROR(pressure,0)", ""},
      {"label", ""},
      {"=", ""},
      {"=1+", "The formula cannot be read (#ERROR!)"},
      {"=IF(A1>3,\"HIGH\"", "The formula cannot be read (#ERROR!)"},
      {"=pressure*2", "PRESSURE is not a cell or a function (#NAME?)"},
      {"=ROUND(MEDIAN(A1:A4),1)", "There is no function MEDIAN (#NAME?)"},
      {"=IFERROR(1,foo)", "FOO is not a cell or a function (#NAME?)"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(formulaFinding(text), want) << text;

  // Both A1 and B2 are faulty; the one reported is A1, the first key.
  auto f = staticFinding(
      R"j({"cells":{"A1":{"text":"=B1*"},"B2":{"text":"=nope(1)"},"C1":{"mode":"auto","text":"=x"}}})j");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->key, "A1");
  // A cell in mode auto is not checked, even when its text could not be read as a formula.
  EXPECT_FALSE(staticFinding(R"j({"cells":{"C1":{"mode":"auto","text":"=x("}}})j"));
  EXPECT_FALSE(staticFinding("not json"));
}

TEST(Formats, ValuesAggregatesAndLinks) {
  const date::time_zone* plus1 = date::locate_zone("Europe/Berlin");  // UTC+1 in March
  auto fmtOf = [](std::string kind, std::optional<int> dec = std::nullopt, bool th = false,
                  std::string pre = "", std::string suf = "") {
    return std::optional<dataFormat>(
        dataFormat{std::move(kind), dec, th, std::move(pre), std::move(suf)});
  };
  struct tc {
    Cell v;
    std::optional<dataFormat> f;
    std::string want;
  };
  // Texts with a zone are moved to the table's zone: 14:30 at +02:00 is 12:30 UTC and shows as
  // 13:30. Texts without one are already local and keep 14:30. What is no real date, such as 30
  // February, comes out unchanged, and a prefix or suffix is left off an empty value.
  const std::vector<tc> cases = {
      {1234.5, fmtOf("number", std::nullopt, true), "1,234.50"},
      {1234.5, fmtOf("number", 0, true), "1,235"},
      {-1234.5, fmtOf("number", 0, true), "-1,235"},
      {0.256, fmtOf("percent"), "26 %"},
      {0.256, fmtOf("percent", 1), "25.6 %"},
      {12.5, fmtOf("percent"), "1250 %"},
      {3.14159, fmtOf("auto"), "3.14"},
      {1234567.891, fmtOf("auto", std::nullopt, true), "1,234,567.89"},
      {1234567.0, fmtOf("auto", std::nullopt, true), "1,234,567"},
      {std::string("12.5"), fmtOf("number"), "12.50"},
      {std::string("abc"), fmtOf("number"), "abc"},
      {Cell{}, fmtOf("auto", std::nullopt, false, "<", ">"), ""},
      {std::string(""), fmtOf("auto", std::nullopt, false, "<", ">"), ""},
      {int32_t{7}, fmtOf("auto", std::nullopt, false, "<", ">"), "<7>"},
      {true, fmtOf("auto"), "true"},
      {true, fmtOf("number"), "true"},
      {true, fmtOf("text"), "TRUE"},
      {2.0, fmtOf("text", 0), "2"},
      {std::string("2024-03-05T14:30:00Z"), fmtOf("date"), "05/03/2024"},
      {std::string("2024-03-05T14:30:00Z"), fmtOf("time"), "15:30:00"},
      {std::string("2024-03-05T14:30:00Z"), fmtOf("datetime"), "05/03/2024 15:30:00"},
      {std::string("2024-03-05T14:30:00Z"), fmtOf("auto"), "2024-03-05 15:30:00"},
      {std::string("2024-03-05T14:30:00+02:00"), fmtOf("auto"), "2024-03-05 13:30:00"},
      {std::string("2024-03-05T14:30"), fmtOf("auto"), "2024-03-05 14:30:00"},
      {std::string("2024-03-05 14:30:00.5"), fmtOf("time"), "14:30:00"},
      {std::string("2024-03-05"), fmtOf("auto"), "2024-03-05"},
      {std::string("2024-03-05"), fmtOf("date"), "05/03/2024"},
      {std::string("2024-02-30"), fmtOf("date"), "2024-02-30"},
      {std::string("hello"), fmtOf("date"), "hello"},
      {std::string("Temperature"), fmtOf("auto"), "Temperature"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatValue(c.v, c.f, std::nullopt, plus1), c.want) << c.want;
  EXPECT_FALSE(hasFormat(std::nullopt));
  EXPECT_FALSE(hasFormat(fmtOf("auto")));
  EXPECT_TRUE(hasFormat(fmtOf("", std::nullopt, false, "", " kg")));
  EXPECT_EQ(clampDec(-3, 2), 0);
  EXPECT_EQ(clampDec(12, 2), 10);
  EXPECT_EQ(clampDec(std::nullopt, 2), 2);

  // The empty text and the empty cell are left out of both sum and count, while "3" counts as 3
  // and true as 1: (1 + 3 + 1) / 3.
  const Cell avg = aggregateVals("avg", {1.0, std::string(""), Cell{}, std::string("3"), true});
  ASSERT_TRUE(std::holds_alternative<double>(avg));
  EXPECT_DOUBLE_EQ(std::get<double>(avg), 5.0 / 3);
  EXPECT_EQ(show(aggregateVals("count", {})), "0");
  // With no number among the values a sum is empty and not 0, whereas a count of nothing is 0.
  EXPECT_EQ(show(aggregateVals("sum", {std::string("a")})), "<empty>");
  EXPECT_EQ(show(aggregateVals("first", {})), "<empty>");
  EXPECT_EQ(show(aggregateVals("last", {int16_t{1}, int16_t{4}})), "4");
  EXPECT_EQ(show(aggregateVals("median", {1.0})), "<empty>");

  auto link = [](std::string target, std::string action = "link") {
    return std::optional<cellEvent>(cellEvent{std::move(action), std::move(target), false});
  };
  // The value is encoded before it goes in, so its slash cannot start a new path segment.
  EXPECT_EQ(linkURL(link("https://x.test/{value}"), "a b/c"), "https://x.test/a%20b%2Fc");
  // The placeholder matches in any case and at each place it stands. The signs $&+:=@ stay as they
  // are, and é becomes its two UTF-8 bytes.
  EXPECT_EQ(linkURL(link("https://x.test/{VALUE}?q={Value}"), "$&+:=@é"),
            "https://x.test/$&+:=@%C3%A9?q=$&+:=@%C3%A9");
  EXPECT_EQ(linkURL(link("  HTTPS://x.test/"), "v"), "HTTPS://x.test/");
  // A path without a scheme and the schemes mailto and javascript give no link, and neither does
  // an action other than "link".
  EXPECT_EQ(linkURL(link("/pages/{value}"), "v"), "");
  EXPECT_EQ(linkURL(link("mailto:{value}"), "v"), "");
  EXPECT_EQ(linkURL(link("javascript:alert(1)"), "v"), "");
  EXPECT_EQ(linkURL(link("https://x.test/", "report"), "v"), "");
  EXPECT_EQ(linkURL(std::nullopt, "v"), "");
  EXPECT_EQ(pdfFont("mono"), "Courier");
  EXPECT_EQ(pdfFont("serif"), "Times");
  EXPECT_EQ(pdfFont("sans"), "Helvetica");
  EXPECT_EQ(pdfFont(""), "Helvetica");
}

}  // namespace
}  // namespace kel::reports
