/*
 * Checks the conditions from both ends: the exact SQL and arguments that CondSQL gives, the JSON
 * form written and read back, and the limits that CleanConds applies. Most checks are tables of
 * cases run by one loop, with the case's name in the failure message, so a new rule usually needs
 * just one more row. The SQL cases build their conditions directly, while the table of limits goes
 * through ReadConds first, as JSON input would.
 */
#include "internal/reports/where/where.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/core/jsonvalue.hpp"

namespace kel::reports {
namespace {

// Filled by position, so the order must remain that of WhereCond's fields: column, operator,
// values, then the two empty group lists.
WhereCond C(std::string col, std::string op, std::vector<std::string> vals) {
  return WhereCond{std::move(col), std::move(op), std::move(vals), {}, {}};
}

// Starts at from, to leave out the arguments that were there before the call, and compares in the
// text form the store binds.
std::vector<std::string> texts(const store::Args& args, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < args.size(); ++i) out.push_back(args[i].Text());
  return out;
}

TEST(CondSQL, Forms) {
  // Each kind of comparison has a column here. "zz" and "yy" are missing on purpose of the cases
  // that expect their conditions to be dropped, so adding them would change those results.
  const ColumnTypes cols = {{"speed", "double precision"},
                            {"rate", "real"},
                            {"running", "boolean"},
                            {"name", "text"},
                            {"a", "integer"},
                            {"b", "bigint"},
                            {"odd\"col", "text"}};
  struct Case {
    const char* what;
    std::vector<WhereCond> conds;
    std::string sql;
    std::vector<std::string> args;  // appended after the two already present
  };
  // The numbers in the expected texts start at $3 because the loop below puts two arguments in
  // first. For "1,500" on speed the comma is removed, the value counts as a number and is bound as
  // 1500. "fast" on rate is no number, so the column is cast to text instead.
  const std::vector<Case> cases = {
      {"number with a thousands separator",
       {C("speed", ">", {"1,500"})},
       R"("speed" > $3::double precision)",
       {"1500"}},
      {"text on a numeric column falls back to text",
       {C("rate", "=", {"fast"})},
       R"("rate"::text = $3)",
       {"fast"}},
      {"one bad number makes the whole list text",
       {C("a", "in", {"1", "x"})},
       R"("a"::text = ANY($3::text[]))",
       {"{\"1\",\"x\"}"}},
      {"numeric in",
       {C("a", "in", {"1", "2.5", "1,000"})},
       R"("a" = ANY($3::double precision[]))",
       {"{1,2.5,1000}"}},
      {"numeric notin",
       {C("a", "notin", {"7"})},
       R"(("a" IS NULL OR NOT ("a" = ANY($3::double precision[]))))",
       {"{7}"}},
      {"numeric !=",
       {C("a", "!=", {"-3"})},
       R"(("a" IS NULL OR "a" <> $3::double precision))",
       {"-3"}},
      {"infinity is not a number", {C("a", "<", {"inf"})}, R"("a"::text < $3)", {"inf"}},
      {"boolean !=",
       {C("running", "!=", {"Yes"})},
       R"(("running" IS NULL OR "running" <> $3))",
       {"true"}},
      {"boolean =", {C("running", "=", {"OFF"})}, R"("running" = $3)", {"false"}},
      {"boolean with another word is text",
       {C("running", "=", {"maybe"})},
       R"("running"::text = $3)",
       {"maybe"}},
      {"boolean in is text",
       {C("running", "in", {"true"})},
       R"("running"::text = ANY($3::text[]))",
       {"{\"true\"}"}},
      {"contains escapes pattern characters",
       {C("name", "contains", {"50%_a", "x\\y"})},
       R"(("name"::text ILIKE $3 OR "name"::text ILIKE $4))",
       {"%50\\%\\_a%", "%x\\\\y%"}},
      {"contains on a numeric column is a pattern match",
       {C("a", "contains", {"12"})},
       R"(("a"::text ILIKE $3))",
       {"%12%"}},
      {"notcontains",
       {C("name", "notcontains", {"ab"})},
       R"(("name" IS NULL OR NOT ("name"::text ILIKE $3)))",
       {"%ab%"}},
      {"text notin",
       {C("name", "notin", {"A", "B"})},
       R"(("name" IS NULL OR NOT ("name"::text = ANY($3::text[]))))",
       {"{\"A\",\"B\"}"}},
      {"text !=", {C("name", "!=", {"A"})}, R"(("name" IS NULL OR "name"::text <> $3))", {"A"}},
      {"quoted identifier doubles inner quotes",
       {C("odd\"col", ">=", {"k"})},
       R"("odd""col"::text >= $3)",
       {"k"}},
      {"unknown operator gives nothing", {C("name", "like", {"k"})}, "", {}},
      {"any-group keeps its brackets when a member is dropped",
       {WhereCond{{}, {}, {}, {C("a", "=", {"1"}), C("zz", "=", {"2"})}, {}}, C("b", "<", {"5"})},
       R"(("a" = $3::double precision) AND "b" < $4::double precision)",
       {"1", "5"}},
      {"nested groups, all inside any",
       {WhereCond{{},
                  {},
                  {},
                  {C("a", "=", {"1"}),
                   WhereCond{{}, {}, {}, {}, {C("b", ">", {"2"}), C("name", "=", {"x"})}}},
                  {}}},
       R"(("a" = $3::double precision OR ("b" > $4::double precision AND "name"::text = $5)))",
       {"1", "2", "x"}},
      {"a group of only unknown columns gives nothing",
       {WhereCond{{}, {}, {}, {}, {C("zz", "=", {"1"})}}, C("yy", "=", {"1"})},
       "",
       {}},
      {"a group's own column is ignored",
       {WhereCond{"a", "=", {"9"}, {}, {C("b", "=", {"2"})}}},
       R"(("b" = $3::double precision))",
       {"2"}},
  };
  for (const auto& c : cases) {
    // A fresh list for each case, so numbering restarts. The two entries present beforehand show
    // that CondSQL counts on from what it finds and does not begin at $1.
    store::Args args{store::Arg("x"), store::Arg(int64_t{1})};
    // Must run before the next check, since this call is what fills args. An operator that gives
    // no text must also leave no argument behind.
    EXPECT_EQ(CondSQL(cols, c.conds, args), c.sql) << c.what;
    EXPECT_EQ(texts(args, 2), c.args) << c.what;
  }
}

// The expected string has no "any" or "all" on the simple condition and no "column", "op" or
// "values" on the group, which is what leaving empty keys out means.
TEST(WhereCond, JSONRoundTripLeavesEmptyKeysOut) {
  std::vector<WhereCond> conds = {C("a", "=", {"1"}),
                                  WhereCond{{}, {}, {}, {C("b", "in", {"x", "y"})}, {}}};
  std::string out;
  // The writer puts its output into out, so out must outlive it and is complete only after
  // EndArray.
  core::JsonWriter w(out);
  w.BeginArray();
  for (const auto& c : conds) WriteJSON(w, c);
  w.EndArray();
  EXPECT_EQ(
      out,
      R"([{"column":"a","op":"=","values":["1"]},{"any":[{"column":"b","op":"in","values":["x","y"]}]}])");
  auto v = core::ParseJSON(out);
  ASSERT_TRUE(v);
  auto back = ReadConds(*v);
  // Asserted, not just expected, because the lines below read through back and index into it.
  ASSERT_TRUE(back) << back.err().Text();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_TRUE((*back)[1].IsGroup());
  EXPECT_FALSE((*back)[0].IsGroup());
  EXPECT_EQ((*back)[1].Any[0].Values, (std::vector<std::string>{"x", "y"}));

  // In turn: an object where a list is needed, values given as one text, an operator that is a
  // number, and three nested groups. With a limit of 2 the innermost condition of the last one
  // sits at depth 3 and is refused.
  for (const char* bad : {R"({"column":"a"})", R"([{"values":"x"}])", R"([{"op":3}])",
                          R"([{"any":[{"any":[{"any":[{"column":"a"}]}]}]}])"}) {
    auto j = core::ParseJSON(bad);
    ASSERT_TRUE(j) << bad;
    EXPECT_FALSE(ReadConds(*j, 2)) << bad;
  }
}

// A list of n leaves on column c, each with one value.
std::string leaves(int n, std::string_view column = "speed") {
  // Gives the entries without the outer brackets, so that a case can put them into a list or a
  // group and join several runs with commas.
  std::string s;
  for (int i = 0; i < n; ++i)
    s += std::string(i ? "," : "") + R"({"column":")" + std::string(column) +
         R"(","op":"=","values":["1"]})";
  return s;
}

// The leaves of a cleaned list, groups' members counted.
int leafCount(const std::vector<WhereCond>& conds) {
  // A group adds only its members and not itself, which is how CleanConds counts towards its
  // limit.
  int n = 0;
  for (const WhereCond& c : conds) n += c.IsGroup() ? leafCount(c.Any) + leafCount(c.All) : 1;
  return n;
}

// Covers the limits on both sides, such as 20 leaves and 21, or three levels and four. With the
// twenty-first leaf inside a group, the count must carry over from the outer list: it arrives at
// 20, becomes 21 and is refused. In the case of thirty, the five leaves on ts and the five without
// a column are dropped before counting, so 20 remain.
TEST(CleanConds, LimitsAndDropsInOrder) {
  struct Case {
    std::string name, where, refusal;
    int kept;  // leaves kept when accepted
  } cases[] = {
      {"empty list", "[]", "", 0},
      {"twenty leaves", "[" + leaves(20) + "]", "", 20},
      {"a twenty-first in a group", "[" + leaves(20) + R"(,{"any":[)" + leaves(1) + "]}]",
       "where must be a JSON list of at most 20 conditions", 0},
      {"thirty with ten dropped",
       "[" + leaves(20) + "," + leaves(5, "ts") + "," + leaves(5, "") + "]", "", 20},
      {"three levels pass", R"([{"any":[{"all":[{"any":[)" + leaves(1) + "]}]}]}]", "", 1},
      {"a fourth level", R"([{"any":[{"all":[{"any":[{"all":[)" + leaves(1) + "]}]}]}]}]",
       "Conditions can be grouped at most 3 levels deep", 0},
      {"both lists", R"([{"any":[)" + leaves(1) + R"(],"all":[)" + leaves(1) + "]}]",
       "A group is either any of (OR) or all of (AND)", 0},
      {"unknown operator before the drop", R"([{"column":"ts","op":"like","values":[]}])",
       "Unknown condition like", 0},
      {"empty operator", R"([{"column":"a","values":["1"]}])", "Unknown condition ", 0},
      {"blank values only", R"([{"column":"a","op":"=","values":["  ",""]}])", "", 0},
      {"group of dropped leaves disappears", R"([{"any":[)" + leaves(2, "ts") + "]}]", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader's limit of 16 lies well above the cleaner's 3, so the case with four levels gets
    // as far as CleanConds and the refusal tested is its own.
    auto conds = ReadConds(boost::json::parse(c.where), 16);
    ASSERT_TRUE(conds) << c.name << ": " << conds.err().Text();
    std::string refusal;
    auto out = CleanConds(*conds, refusal);
    EXPECT_EQ(refusal, c.refusal) << c.name;
    if (c.refusal.empty()) {
      EXPECT_EQ(leafCount(out), c.kept) << c.name;
    } else {
      // A refusal gives nothing at all, not the conditions cleaned up to that point.
      EXPECT_TRUE(out.empty()) << c.name;
    }
    if (c.name == "group of dropped leaves disappears" || c.name == "blank values only") {
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }
}

// 252 values go in. The padded one is trimmed and kept, the one of 201 bytes is dropped, and the
// numbers from 0 fill the remaining 199 places, so the last one kept is 198.
TEST(CleanConds, ValuesTrimmedBoundedAndCut) {
  WhereCond leaf;
  leaf.Column = "name";
  leaf.Op = "in";
  leaf.Values.push_back("  padded  ");
  leaf.Values.push_back(std::string(201, 'x'));  // too long: dropped
  for (int i = 0; i < 250; ++i) leaf.Values.push_back(std::to_string(i));
  std::string refusal;
  auto out = CleanConds({leaf}, refusal);
  EXPECT_EQ(refusal, "");
  ASSERT_EQ(out.size(), 1u);
  // Asserted because the checks after it index up to 199.
  ASSERT_EQ(out[0].Values.size(), 200u);
  EXPECT_EQ(out[0].Values[0], "padded");
  // Directly after "padded", which shows that the value that was too long left no gap and took no
  // place in the count.
  EXPECT_EQ(out[0].Values[1], "0");
  EXPECT_EQ(out[0].Values[199], "198");
}

}  // namespace
}  // namespace kel::reports
