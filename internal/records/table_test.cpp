/*
 * Runs the definition check, the role rules, the column lookup, the warning filter and the JSON
 * form of record tables against small tables built in memory. Two helpers build a column and a
 * table that pass the check, and each case then spoils one aspect. The definition cases are
 * collected first and compared in one loop at the end. The JSON test parses a text, reads a table
 * from it and writes its parts back, so reader and writer are tested against each other.
 */
#include "internal/records/table.hpp"

#include <gtest/gtest.h>

#include "internal/core/jsonvalue.hpp"

namespace kel::records {
namespace {

// A number column needs no further settings to pass the check, so a case shows just the problem it
// sets up.
Column col(std::string key, std::string type = "number") {
  Column c;
  c.Key = std::move(key);
  c.Type = std::move(type);
  return c;
}

// The name is filled in so that the name check stays silent in cases about columns or options.
Table table(std::vector<Column> cols) {
  Table t;
  t.Name = "Batch tests";
  t.Columns = std::move(cols);
  return t;
}

// Keeps the order of the problems, so a comparison also pins the check order. Code and severity
// are left out and not compared.
std::vector<std::pair<std::string, std::string>> fields(const std::vector<Problem>& ps) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Problem& p : ps) out.emplace_back(p.Field, p.Message);
  return out;
}

using FM = std::vector<std::pair<std::string, std::string>>;

TEST(CheckDefinition, Cases) {
  Table ok = table({col("temp")});
  EXPECT_TRUE(CheckDefinition(ok).empty());

  struct Case {
    const char* name;
    Table t;
    FM want;
  };
  std::vector<Case> cases;
  Table t81 = ok;
  t81.Name = std::string(81, 'a');
  cases.push_back({"81 bytes", t81, {{"name", "Give the table a name (at most 80 characters)."}}});
  Table t80 = ok;
  t80.Name = std::string(80, 'a');
  cases.push_back({"80 bytes", t80, {}});
  Table tUmlaut = ok;  // 41 characters, 82 bytes
  // The x bytes only reserve room: each pair is overwritten in place by the two bytes of one ä, so
  // the size stays 82 while the text has 41 characters.
  tUmlaut.Name = std::string(41 * 2, 'x');
  for (size_t i = 0; i < tUmlaut.Name.size(); i += 2) tUmlaut.Name.replace(i, 2, "ä");
  cases.push_back(
      {"bytes count", tUmlaut, {{"name", "Give the table a name (at most 80 characters)."}}});
  Table tSpaces = ok;
  tSpaces.Name = "   ";
  cases.push_back(
      {"spaces", tSpaces, {{"name", "Give the table a name (at most 80 characters)."}}});
  cases.push_back({"no columns", table({}), {{"columns", "Add at least one column."}}});
  std::vector<Column> many;
  // One column past the limit of 200, with distinct keys c0 to c200 so that no duplicate problem
  // joins in.
  for (int i = 0; i < 201; ++i) many.push_back(col("c" + std::to_string(i)));
  cases.push_back(
      {"201 columns", table(many), {{"columns", "A record table can have at most 200 columns."}}});
  // The first holder of a key is not reported; each later one gets its own problem.
  cases.push_back({"three x",
                   table({col("x"), col("x"), col("x")}),
                   {{"columns[1].key", "Two columns are called x."},
                    {"columns[2].key", "Two columns are called x."}}});
  const std::string badKey =
      "Column 1: the key must start with a letter and use only a–z, 0–9 and _ (e.g. test_no).";
  for (const char* k : {"Test_no", "1st", "_x"})
    cases.push_back({k, table({col(k)}), {{"columns[0].key", badKey}}});
  cases.push_back({"64 chars", table({col(std::string(64, 'a'))}), {{"columns[0].key", badKey}}});
  cases.push_back({"single letter", table({col("a"), col("test_no")}), {}});
  cases.push_back(
      {"type", table({col("a", "Number")}), {{"columns[0].type", "Column a: choose a type."}}});
  cases.push_back({"choices",
                   table({col("a", "choice")}),
                   {{"columns[0].choices", "Column a: a choice list needs its choices."}}});
  Column mm = col("a");
  mm.Min = 5;
  mm.Max = 1;
  cases.push_back({"min max",
                   table({mm}),
                   {{"columns[0].min", "Column a: the minimum is above the maximum."}}});
  Column roles = col("a");
  // A column takes none as its edit role, while the next case shows that the table options refuse
  // it.
  roles.EditRole = "none";
  roles.ViewRole = "boss";
  cases.push_back(
      {"view role", table({roles}), {{"columns[0].editRole", "Column a: unknown role boss."}}});
  Table noneEdit = ok;
  noneEdit.Opts.EditRole = "none";
  noneEdit.Opts.ApproveRole = "chief";
  cases.push_back({"table roles",
                   noneEdit,
                   {{"options", "Unknown role none."}, {"options", "Unknown role chief."}}});
  Table uk = table({col("a")});
  // The field counts from zero, so the second entry b is uniqueKey[1].
  uk.Opts.UniqueKey = {"a", "b"};
  cases.push_back(
      {"unique key",
       uk,
       {{"options.uniqueKey[1]", "The unique key names a column the table does not have: b."}}});
  Table rules = table({col("temp"), col("Bad")});
  // Rule 1 passes with blanks around its number. Rule 2 fails because Temp differs in case from
  // temp and is no number. Rule 3 fails on left and op, but its right side counts as a column
  // although that key is itself refused.
  rules.Opts.Rules = {{"temp", "<=", " 12.5 ", "", ""},
                      {"temp", "<", "Temp", "", ""},
                      {"nope", "~", "Bad", "", ""}};
  // Replaces the digit after the seven characters of "Column " to get the text for column 2.
  // Messages count from 1, fields from 0.
  cases.push_back({"rules",
                   rules,
                   {{"columns[1].key", badKey.substr(0, 7) + "2" + badKey.substr(8)},
                    {"options.rules[1].right", "Check 2: compare with a column or a number."},
                    {"options.rules[2].left", "Check 3: choose the column to check."},
                    {"options.rules[2].op", "Check 3: choose the comparison."}}});

  for (const Case& c : cases) EXPECT_EQ(fields(CheckDefinition(c.t)), c.want) << c.name;
}

TEST(CanEdit, Roles) {
  Table t = table({});
  Column formula = col("f");
  formula.Formula = "a*2";
  // A formula column is computed, so even the highest role may not type into it.
  EXPECT_FALSE(t.CanEdit(formula, "admin"));

  Table adminOnly = table({});
  adminOnly.Opts.EditRole = "admin";
  Column sup = col("s");
  sup.EditRole = "supervisor";
  // The column's lower role does not open a table that asks for admin.
  EXPECT_FALSE(adminOnly.CanEdit(sup, "supervisor"));
  EXPECT_TRUE(adminOnly.CanEdit(sup, "admin"));

  Column viewerCol = col("v");
  viewerCol.EditRole = "viewer";
  EXPECT_FALSE(t.CanEdit(viewerCol, "viewer"));
  EXPECT_TRUE(t.CanEdit(viewerCol, "user"));

  Column hidden = col("h");
  // The rank of none is 99, above admin's 3, so nobody named here can see the column, and what
  // cannot be seen cannot be edited.
  hidden.ViewRole = "none";
  EXPECT_FALSE(t.CanEdit(hidden, "admin"));
  EXPECT_FALSE(hidden.CanView("admin"));
  EXPECT_EQ(t.EditRole(), "user");
  EXPECT_EQ(t.ApproveRole(), "supervisor");
  // Role names are matched by exact case; a misspelt one drops to the lowest rank.
  EXPECT_EQ(RoleRank("Admin"), 0);
  EXPECT_EQ(RoleRank("none"), 99);
}

TEST(Col, FirstMatch) {
  Column a = col("x"), b = col("x");
  a.Label = "first";
  b.Label = "second";
  Table t = table({a, b});
  // Stops the test here on a miss, before the next line dereferences the pointer.
  ASSERT_NE(t.Col("x"), nullptr);
  EXPECT_EQ(t.Col("x")->Label, "first");
  EXPECT_EQ(t.Col("X"), nullptr);
}

TEST(Errors, DropsWarnings) {
  std::vector<Problem> ps{{0, 0, "a", "rule", "w", "warning"}, {0, 0, "b", "rule", "e", "error"}};
  auto e = Errors(ps);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Field, "b");
  EXPECT_TRUE(Errors({ps[0]}).empty());
}

// The type of v picks the WriteJSON overload, so one helper serves columns, options and problems.
std::string write(const auto& v) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, v);
  return out;
}

TEST(TableJSON, RoundTripLeavesEmptyKeysOut) {
  // Holds an empty label and decimals 0, which must survive the trip, beside an empty editRole and
  // a false approval, which must vanish.
  auto v = core::ParseJSON(
      R"({"id":7,"name":"T","columns":[{"key":"a","label":"","type":"number","decimals":0,
      "min":-1.5},{"key":"b","label":"B","type":"text","required":true,"maxLength":3}],
      "options":{"editRole":"","approval":false,"uniqueKey":["a"],"rules":[{"left":"a",
      "op":"<","right":"b"}]}})");
  ASSERT_TRUE(v);
  auto t = TableFromJSON(*v);
  ASSERT_TRUE(t) << t.err().Text();
  EXPECT_EQ(write(t->Columns),
            R"([{"key":"a","label":"","type":"number","decimals":0,"min":-1.5},)"
            R"({"key":"b","label":"B","type":"text","required":true,"maxLength":3}])");
  EXPECT_EQ(write(t->Opts),
            R"({"uniqueKey":["a"],"rules":[{"left":"a","op":"\u003c","right":"b"}]})");
  EXPECT_EQ(write(Problem{0, 4, "a", "type", "m", "error"}),
            R"({"line":4,"field":"a","code":"type","message":"m","severity":"error"})");

  // A number where the key's text belongs must fail the whole table.
  auto bad = core::ParseJSON(R"({"columns":[{"key":5}]})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(TableFromJSON(*bad));
}

}  // namespace
}  // namespace kel::records
