/*
 * Checks by example how cell values are read, printed, defaulted, computed and tested against a
 * table's rules. Small builders make the columns and tables, and describe() turns a Value into its
 * kind plus its text, so one string comparison catches a wrong type as well as a wrong value.
 * Coercion runs through a list of cases; the other tests build their rows on the spot and compare
 * texts or lists of problems, where the order counts too. Time and zone are passed in, so results
 * do not depend on the clock or zone of the machine.
 */
#include "internal/records/values.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/core/timefmt.hpp"

namespace kel::records {
namespace {

Column valueCol(std::string type, std::string label = "Value") {
  Column c;
  c.Key = "v";
  c.Label = std::move(label);
  c.Type = std::move(type);
  return c;
}

// locate_zone throws on an unknown name, so a typo ends the test instead of handing on a null
// pointer. The zone belongs to the library's database and must not be deleted.
const date::time_zone* zone(const char* name) { return date::locate_zone(name); }

// The kind comes first so that integer 3 and float 3 compare as different. Dates come back as
// "text" because coercion stores them as ISO strings, and any kind without a case of its own is
// shown as text too.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Int:
      return "int " + std::to_string(v.i);
    case Value::Kind::Float:
      return "float " + Printed(v);
    case Value::Kind::Bool:
      return v.b ? "bool true" : "bool false";
    default:
      return "text " + v.text;
  }
}

TEST(Coerce, Table) {
  // The unit may follow the number with or without a space, but its case counts: "12.5kg" reads as
  // 12.5 and "12 KG" is refused. Spaces may group digits, so "1 234 kg" is 1234, while a decimal
  // comma, "nan" and a number too large for a double are type problems.
  Column kg = valueCol("number", "Weight");
  kg.Unit = "kg";
  // The limit counts characters and not bytes: "äöü" takes six bytes in UTF-8 and still fits in 3.
  Column len = valueCol("text", "Code");
  len.MaxLength = 3;
  // A choice matches without regard to case, but the result takes the spelling of the list, so
  // "pass" becomes "Pass".
  Column choice = valueCol("choice", "Result");
  choice.Choices = {"Pass", "Fail"};
  // "3.0" is accepted because its value is whole. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so this case fails if integer text is ever read by way of a double.
  Column in = valueCol("integer", "Count");
  struct Case {
    Column c;
    Value in;
    const char* zone;
    std::string want;  // describe() of the value, or "code: message"
  };
  // A bare number in a date column is a day serial, never a year: 2026 gives 1905-07-18. Slashed
  // dates put the day first, so 3/1/2026 is 3 January. A time in UTC moves to the zone before its
  // day is taken: 23:30Z is 05:00 the next morning in Kolkata. A datetime without an offset is
  // read as local time, 14:30 there being 09:00Z, but an offset of its own wins over the zone, and
  // fractions of a second are dropped.
  const std::vector<Case> cases{
      {valueCol("bool"), Value::Of(std::string("Yes")), "UTC", "bool true"},
      {valueCol("bool"), Value::Of(std::string("ON")), "UTC", "bool true"},
      {valueCol("bool"), Value::Of(int64_t{1}), "UTC", "bool true"},
      {valueCol("bool"), Value::Of(std::string("off")), "UTC", "bool false"},
      {valueCol("bool"), Value::Of(int64_t{2}), "UTC", "type: Value must be yes or no."},
      {valueCol("text"), Value::Of(std::string("   ")), "UTC", "null"},
      {valueCol("date"), Value::Of(std::string("45291")), "UTC", "text 2023-12-31"},
      {valueCol("date"), Value::Of(int64_t{2026}), "UTC", "text 1905-07-18"},
      {valueCol("date"), Value::Of(std::string("31/12/2026")), "UTC", "text 2026-12-31"},
      {valueCol("date"), Value::Of(std::string("31-12-2026")), "UTC", "text 2026-12-31"},
      {valueCol("date"), Value::Of(std::string("3/1/2026")), "UTC", "text 2026-01-03"},
      {valueCol("date"), Value::Of(std::string("2026/12/31")), "UTC", "text 2026-12-31"},
      {valueCol("date"), Value::Of(std::string("2026-12-31T23:30:00Z")), "Asia/Kolkata",
       "text 2027-01-01"},
      {valueCol("date"), Value::Of(std::string("31.12.26")), "UTC",
       "type: Value must be a date (31-12-2026)."},
      {valueCol("date"), Value::Of(std::string("31-02-2026")), "UTC",
       "type: Value must be a date (31-12-2026)."},
      {valueCol("date"), Value::Of(std::string("1-12-2026")), "UTC",
       "type: Value must be a date (31-12-2026)."},
      {valueCol("datetime"), Value::Of(std::string("31-12-2026 14:30")), "Asia/Kolkata",
       "text 2026-12-31T09:00:00Z"},
      {valueCol("datetime"), Value::Of(std::string("2026-03-05 6:07:08")), "UTC",
       "text 2026-03-05T06:07:08Z"},
      {valueCol("datetime"), Value::Of(std::string("2026-03-05T06:07:08.9+01:00")), "Asia/Kolkata",
       "text 2026-03-05T05:07:08Z"},
      {valueCol("datetime"), Value::Of(std::string("45291.5")), "UTC", "text 2023-12-31T12:00:00Z"},
      {valueCol("datetime"), Value::Of(std::string("2026-03-05 6:7")), "UTC",
       "type: Value must be a date and time (31-12-2026 14:30)."},
      {choice, Value::Of(std::string("pass")), "UTC", "text Pass"},
      {choice, Value::Of(std::string("maybe")), "UTC",
       "choice: Result must be one of: Pass, Fail."},
      {kg, Value::Of(std::string("1 234 kg")), "UTC", "float 1234"},
      {kg, Value::Of(std::string("12.5kg")), "UTC", "float 12.5"},
      {kg, Value::Of(std::string("-0.25")), "UTC", "float -0.25"},
      {kg, Value::Of(std::string("kg")), "UTC", "type: Weight must be a number."},
      {kg, Value::Of(std::string("1,5")), "UTC", "type: Weight must be a number."},
      {kg, Value::Of(std::string("12 KG")), "UTC", "type: Weight must be a number."},
      {kg, Value::Of(std::string("nan")), "UTC", "type: Weight must be a number."},
      {kg, Value::Of(std::string("1e999")), "UTC", "type: Weight must be a number."},
      {in, Value::Of(std::string("3.0")), "UTC", "int 3"},
      {in, Value::Of(std::string("-42")), "UTC", "int -42"},
      {in, Value::Of(2.5), "UTC", "type: Count must be a whole number."},
      {in, Value::Of(std::string("1e300")), "UTC", "type: Count must be a whole number."},
      {in, Value::Of(std::string("9007199254740993")), "UTC", "int 9007199254740993"},
      {len, Value::Of(std::string("äöü")), "UTC", "text äöü"},
      {len, Value::Of(std::string("abcd")), "UTC", "length: Code is longer than 3 characters."},
      {valueCol("text"), Value::Of(1e6), "UTC", "text 1e+06"},
  };
  for (const Case& c : cases) {
    Coerced r = Coerce(c.in, zone(c.zone), c.c);
    // An empty code means success. Otherwise code and message are joined, so the exact wording
    // shown to users is part of what each case fixes.
    const std::string got = r.code.empty() ? describe(r.value) : r.code + ": " + r.message;
    EXPECT_EQ(got, c.want) << c.c.Type << " " << Printed(c.in);
  }
}

std::string iso(std::chrono::sys_seconds s) { return date::format("%FT%TZ", s); }

TEST(ExcelSerial, Bounds) {
  auto utc = zone("UTC");
  // Day 1 is 1899-12-31 and 2958465 is the last day of year 9999. One step beyond that, or a
  // serial below 1, gives no value.
  EXPECT_EQ(iso(*excelSerial("1", utc)), "1899-12-31T00:00:00Z");
  EXPECT_EQ(iso(*excelSerial("2958465", utc)), "9999-12-31T00:00:00Z");
  EXPECT_FALSE(excelSerial("0.5", utc));
  EXPECT_FALSE(excelSerial("2958466", utc));
  // A serial is midnight in the given zone: 2023-12-31 00:00 in Kolkata, five and a half hours
  // ahead, is 18:30Z on the day before.
  EXPECT_EQ(iso(*excelSerial("45291", zone("Asia/Kolkata"))), "2023-12-30T18:30:00Z");
}

TEST(Printing, Forms) {
  // fmtNum writes plain digits at any size and drops the sign of negative zero. Printed, tested
  // next, switches to an exponent at 1e6 and at 0.00001.
  EXPECT_EQ(fmtNum(1e21), "1000000000000000000000");
  EXPECT_EQ(fmtNum(0.1), "0.1");
  EXPECT_EQ(fmtNum(-0.0), "0");
  EXPECT_EQ(Printed(Value::Of(1e6)), "1e+06");
  EXPECT_EQ(Printed(Value::Of(123456.5)), "123456.5");
  EXPECT_EQ(Printed(Value::Of(0.0001)), "0.0001");
  EXPECT_EQ(Printed(Value::Of(0.00001)), "1e-05");
  Column c = valueCol("number");
  c.Unit = "°C";
  EXPECT_EQ(show(c, Value::Of(std::string(" 85 "))), "85 °C");
  // JSON has no form for NaN, so the whole row yields no text rather than a broken one.
  EXPECT_FALSE(RowJSON({{"a", Value::Of(std::nan(""))}}));
  EXPECT_EQ(*RowJSON({{"a", Value::Of(int64_t{12})}, {"b", Value::Raw("[1,2]")}}),
            R"({"a":12,"b":[1,2]})");
}

Table tableOf(std::vector<Column> cols) {
  Table t;
  t.Name = "t";
  t.Columns = std::move(cols);
  return t;
}

// Sets no label, so messages about these columns fall back to the key, as in "req is required."
Column keyed(std::string key, std::string type, std::string def = "") {
  Column c;
  c.Key = std::move(key);
  c.Type = std::move(type);
  c.Default = std::move(def);
  return c;
}

TEST(Defaults, Words) {
  // 20:00:00.750Z is 01:30 on 6 March in Kolkata. That is why "today" gives 2026-03-06 while "now"
  // stays on 5 March in UTC, without its fraction.
  const core::WallTime now = *core::ParseTime("2026-03-05T20:00:00.750Z");
  Table t = tableOf({keyed("no", "integer", "next"), keyed("seq", "number", "next"),
                     keyed("who", "text", "user"), keyed("day", "number", "today"),
                     keyed("at", "datetime", "NOW"), keyed("n", "number", "abc"),
                     keyed("m", "number", "12.5"), keyed("kept", "text", "x")});
  RowMap row{{"kept", Value::Of(std::string("mine"))}};
  // Only "seq" has a largest number so far, 41, so it gets 42; "no" has none and starts at 1. The
  // result takes the type of the column, int for one and float for the other.
  Defaults(row, "ann", now, zone("Asia/Kolkata"), {{"seq", 41}}, t);
  EXPECT_EQ(describe(row["no"]), "int 1");
  EXPECT_EQ(describe(row["seq"]), "float 42");
  EXPECT_EQ(describe(row["who"]), "text ann");
  EXPECT_EQ(describe(row["day"]), "text 2026-03-06");
  EXPECT_EQ(describe(row["at"]), "text 2026-03-05T20:00:00Z");
  // The default "abc" does not read as a number, so the cell is left out instead of holding bad
  // text.
  EXPECT_FALSE(row.contains("n"));
  EXPECT_EQ(describe(row["m"]), "float 12.5");
  EXPECT_EQ(describe(row["kept"]), "text mine");
}

// A stand-in for the formula language: "a/b", "a*k" over the row's numbers.
Value fakeFormula(std::string_view f, const RowMap& row) {
  // A cell that does not read as a number counts as 0, which is how b reaches the division case.
  auto n = [&](std::string k) { return num(row.at(k)).value_or(0); };
  if (f == "a/b")
    return n("b") == 0 ? Value::Of(std::string("#DIV/0!")) : Value::Of(n("a") / n("b"));
  if (f == "a") return Value::Of(n("a"));
  if (f == "c*2") return Value::Of(n("c") * 2);
  return Value::Of(std::string("#NAME?"));
}

TEST(Compute, RoundsAndChains) {
  // Column d doubles c and stands after it in the table, so one call shows both the rounding of c
  // and the value that a later formula gets.
  auto run = [](std::optional<int> dec, double a, double b, std::string f = "a/b") {
    Column c = keyed("c", "number");
    c.Formula = std::move(f);
    c.Decimals = dec;
    Column d = keyed("d", "number");
    d.Formula = "c*2";
    RowMap row{{"a", Value::Of(a)}, {"b", Value::Of(b)}};
    Compute(row, tableOf({c, d}), fakeFormula);
    return std::pair{describe(row["c"]), describe(row["d"])};
  };
  // An error text such as "#DIV/0!" is stored as null.
  EXPECT_EQ(run(std::nullopt, 1, 0).first, "null");
  // 2.25 is exact in binary, so this is a true tie: it goes away from zero, to 2.3 and -2.3, where
  // rounding to even would give 2.2. Decimals of -1 round to tens, 1234 to 1230.
  EXPECT_EQ(run(1, 2.25, 1).first, "float 2.3");
  EXPECT_EQ(run(1, -2.25, 1).first, "float -2.3");
  EXPECT_EQ(run(-1, 1234, 1).first, "float 1230");
  EXPECT_EQ(run(std::nullopt, 1, 3).first, describe(Value::Of(1.0 / 3)));
  EXPECT_EQ(run(1, 2.25, 1).second, "float 4.6");  // sees the rounded result before it
}

TEST(CheckRow, BoundsRequiredRules) {
  Column temp = keyed("temp", "number");
  temp.Label = "Temperature";
  temp.Unit = "°C";
  temp.Min = 10;
  temp.Max = 90;
  Column limit = keyed("limit", "number");
  limit.Label = "Limit";
  limit.Unit = "°C";
  Column req = keyed("req", "text");
  req.Required = true;
  // Required and computed at once: the row checks never report it as missing, although no row
  // below holds a value for it.
  Column reqFormula = keyed("rf", "number");
  reqFormula.Required = true;
  reqFormula.Formula = "a";
  Table t = tableOf({temp, limit, req, reqFormula});
  // Each rule gives the left column, the operator, a number or column key to compare with, an own
  // message and a severity. An empty message is built from labels and units, an empty severity
  // means error, and the unknown operator "~" raises nothing.
  t.Opts.Rules = {{"temp", "<=", "80", "", ""},
                  {"temp", "<", "limit", "", "warning"},
                  {"temp", "~", "1", "", ""},
                  {"temp", "!=", "85", "Not 85.", ""}};
  auto msgs = [&](RowMap row) {
    std::vector<std::string> out;
    for (const Problem& p : CheckRow(row, t))
      out.push_back(p.Field + "|" + p.Code + "|" + p.Severity + "|" + p.Message);
    return out;
  };
  EXPECT_EQ(msgs({{"temp", Value::Of(int64_t{85})}, {"req", Value::Of(std::string("x"))}}),
            (std::vector<std::string>{"temp|rule|error|Temperature (85 °C) must be at most 80 °C.",
                                      "temp|rule|error|Not 85."}));
  // The text "95" is checked as a number. Problems from the columns come first, in column order,
  // and those from the rules follow in rule order.
  EXPECT_EQ(msgs({{"temp", Value::Of(std::string("95"))}, {"limit", Value::Of(90.0)}}),
            (std::vector<std::string>{
                "temp|max|error|Temperature (95 °C) is above the maximum 90 °C.",
                "req|required|error|req is required.",
                "temp|rule|error|Temperature (95 °C) must be at most 80 °C.",
                "temp|rule|warning|Temperature (95 °C) must be less than Limit (90 °C)."}));
  // A text that is no number is not bounds-checked; an empty right column passes.
  EXPECT_EQ(msgs({{"temp", Value::Of(std::string("abc"))}, {"req", Value::Of(std::string("x"))}}),
            std::vector<std::string>{});
  EXPECT_EQ(
      msgs({{"temp", Value::Of(5.0)}, {"req", Value::Of(std::string("x"))}}),
      (std::vector<std::string>{"temp|min|error|Temperature (5 °C) is below the minimum 10 °C."}));
}

TEST(Duplicates, Batches) {
  Column code = keyed("code", "text");
  code.Label = "Code";
  code.Unique = true;
  Table t = tableOf({code, keyed("lot", "text"), keyed("n", "number")});
  t.Opts.UniqueKey = {"lot", "n"};
  auto row = [](std::string c, std::string lot = "", std::optional<double> n = {}) {
    RowMap r{{"code", Value::Of(std::move(c))}};
    if (!lot.empty()) r["lot"] = Value::Of(std::move(lot));
    if (n) r["n"] = Value::Of(*n);
    return r;
  };
  auto msgs = [&](std::map<int64_t, RowMap> batch, std::map<int64_t, RowMap> stored) {
    std::vector<std::string> out;
    for (const Problem& p : Duplicates(batch, stored, t))
      out.push_back(std::to_string(p.RowID) + "|" + p.Field + "|" + p.Message);
    return out;
  };
  // Keys ignore case and outer spaces, but the message shows the value as typed. New rows have
  // negative ids counting down, so -2 comes before -3 and the later one is reported.
  EXPECT_EQ(msgs({{-2, row("A1")}, {-3, row("a1 ")}}, {}),
            std::vector<std::string>{"-3|code|Code a1  is already used by another row."});
  // With two stored rows holding the same key, the message names the first, row 17.
  EXPECT_EQ(msgs({{0, row("B")}}, {{17, row("b")}, {20, row("b")}}),
            std::vector<std::string>{"0|code|Code B is already used by row 17."});
  // A row in the batch replaces its stored self, so saving it again is no duplicate.
  EXPECT_EQ(msgs({{17, row("B")}}, {{17, row("B")}}), std::vector<std::string>{});
  // Existing rows are taken before new ones, so -1 is reported against row 5. The problem sits on
  // the last column of the combined key, n. Rows 3 and -2 each lack one part and collide with
  // nothing.
  EXPECT_EQ(msgs({{5, row("x", "L1", 12)}, {-1, row("y", "l1", 12.0)}, {-2, row("z", "L1")}},
                 {{3, row("w", "", 12)}}),
            std::vector<std::string>{"-1|n|lot + n l1 / 12 is already used by row 5."});
  // Integer 12, float 12.0 and text "12" give one key.
  RowMap i{{"n", Value::Of(int64_t{12})}}, f{{"n", Value::Of(12.0)}},
      s{{"n", Value::Of(std::string("12"))}};
  EXPECT_EQ(keyOf(i, {"n"}), keyOf(f, {"n"}));
  EXPECT_EQ(keyOf(i, {"n"}), keyOf(s, {"n"}));
  EXPECT_EQ(keyOf(RowMap{}, {"n"}), "");
}

}  // namespace
}  // namespace kel::records
