/*
 * Checks ParseExpr and the name patterns against tables of literal inputs, comparing error texts
 * with their one-based positions, accepted forms and the references found. The tests share no
 * state apart from the helper that builds long inputs, so they can run in any order. One test
 * reads its cases from a JSON file named by the macro KEL_WEB_EXPR_CASES, which the build has to
 * define as a path that can be opened at run time. Loops over cases leave a trace of the current
 * input or assert with it, so a failure names the case.
 */
#include "internal/pages/expr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kel::pages {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the inputs that sit on the length and nesting limits; n of 0 gives an empty text.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each failing expression with the text form of its error.
TEST(ParseExpr, Failures) {
  struct Case {
    std::string expr;
    std::string want;
  };
  // The limit cases are one step too far. "11", 999 times "+1" and a final "1" make 2 + 1998 + 1 =
  // 2001 bytes. The 65th "(" or "-" asks for level 65 at offset 65, reported as character 66; 65
  // times "abs(" is 260 bytes, hence character 261.
  const std::vector<Case> cases = {
      {"", "The expression is empty (at character 1)"},
      {"   ", "The expression is empty (at character 1)"},
      {"\xE2\x80\x83", "The expression is empty (at character 1)"},  // U+2003 alone
      {"11" + repeat("+1", 999) + "1", "The expression is too long (at character 1)"},
      {"{m01.x} = 1", "Use == to compare; assignment is not allowed (at character 9)"},
      {"{m01.x} => 1", "Use == to compare; assignment is not allowed (at character 9)"},
      {"{m01.x} ? 1", "Expected ':' in a condition ? a : b (at character 12)"},
      {"1 ?", "The expression ends too early (at character 4)"},
      {"pi", "pi needs parentheses: pi(\u2026) (at character 3)"},
      {"pi  + 1", "pi needs parentheses: pi(\u2026) (at character 5)"},
      {"now(1)", "now takes 0 arguments (at character 1)"},
      {"round(1, 2, 3)", "round takes 1 to 2 arguments (at character 1)"},
      {"min(1)", "min takes at least 2 arguments (at character 1)"},
      {"abs()", "abs takes 1 argument (at character 1)"},
      {"clamp(1, 2)", "clamp takes 3 arguments (at character 1)"},
      {"abs(1", "Expected ',' or ')' in abs(\u2026) (at character 6)"},
      {"abs(1,)", "Unexpected \")\" (at character 7)"},
      {"(1", "Missing ')' (at character 3)"},
      {"1 +", "The expression ends too early (at character 4)"},
      {"abs.x", "Member access is not allowed (at character 4)"},
      {"abs [0]", "Member access is not allowed (at character 5)"},
      {"foo(1)", "Unknown name \"foo\". Tags go in braces, e.g. {cnc_01.speed} (at character 1)"},
      {"True", "Unknown name \"True\". Tags go in braces, e.g. {cnc_01.speed} (at character 1)"},
      {"1..2", "A number has two decimal points (at character 3)"},
      {".", "Unexpected '.' (at character 1)"},
      {"1 + .", "Unexpected '.' (at character 5)"},
      {"'abc", "Missing closing quote (at character 5)"},
      {"'a\\'", "Missing closing quote (at character 5)"},
      {"$", "Expected a parameter name after $ (at character 2)"},
      {"$ x", "Expected a parameter name after $ (at character 2)"},
      {"$m.speed", "Put tag references in braces: {$m.speed} (at character 1)"},
      {"1 + $m.speed * 2", "Put tag references in braces: {$m.speed * 2} (at character 5)"},
      {"{m01.x", "Missing '}' after a tag reference (at character 1)"},
      {"{}", "\"\" is not a tag path like {cnc_01.speed} or {$machine.speed} (at character 1)"},
      {"{ab.speed}",
       "\"ab.speed\" is not a tag path like {cnc_01.speed} or {$machine.speed} (at character 1)"},
      {"{{m01.x}}",
       "\"{m01.x\" is not a tag path like {cnc_01.speed} or {$machine.speed} (at character 1)"},
      {"2 * {m01.x\n}x", "Unexpected \"x\" (at character 13)"},
      {"{m01.x} <> 1", "Unexpected \">\" (at character 10)"},
      {"1 2", "Unexpected \"2\" (at character 3)"},
      {"+1", "Unexpected \"+\" (at character 1)"},
      {"!= 1", "Unexpected \"!\" (at character 1)"},
      {"1 # 2", "Unexpected \"#\" (at character 3)"},
      {"1\x01", "Unexpected \"\\x01\" (at character 2)"},
      // A byte of a UTF-8 sequence is named as the Latin-1 character of its code.
      {"1 \xC3\xA9", "Unexpected \"\u00c3\" (at character 3)"},
      {"1\xE2\x80\x83", "Unexpected \"\u00e2\" (at character 2)"},
      {repeat("(", 65) + "1" + repeat(")", 65),
       "The expression is nested too deeply (at character 66)"},
      {repeat("-", 65) + "1", "The expression is nested too deeply (at character 66)"},
      {repeat("abs(", 65) + "1" + repeat(")", 65),
       "The expression is nested too deeply (at character 261)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    ExprResult r = ParseExpr(c.expr);
    // An assertion, not an expectation, because the next line reads through Err; a case that is
    // wrongly accepted ends this test and the cases after it do not run.
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->Text(), c.want);
    // Several cases, such as "{m01.x} = 1", fail after a reference was read, so this shows that a
    // failed check hands out no partial lists.
    EXPECT_THAT(r.Tags, IsEmpty());
    EXPECT_THAT(r.Params, IsEmpty());
  }
}

TEST(ParseExpr, WellFormed) {
  // The last entries are the accepted side of the limits: 2 + 1998 = 2000 bytes and 64 nested
  // parentheses or prefix operators. Forms that look incomplete, such as "1e" and "1e+", are
  // listed because the check accepts them on purpose of its grammar.
  const std::vector<std::string> ok = {
      "{m01.x} == 1",
      "1 ? 2 : 3 ? 4 : 5",
      "(1 ? 2 : 3) ? 4 : 5",
      "!{m01.x} && -1 != 2 || !true",
      "1 <= 2 >= 3 < 4 > 5",
      "1 + 2 - 3 * 4 / 5 % 6",
      "pi()",
      "now()",
      "min(1, 2, 3, 4)",
      "if({m01.run}, 'on', \"off\")",
      "'it\\'s'",
      "\"a\\\"b\"",
      "1e",
      "2.5E-3",
      ".5",
      "1e+",
      "{$valve}",
      "{$sys.cpu}",
      "{cnc_01.$status}",
      "{ \xE2\x80\x83m01.x\xE2\x80\x83 }",  // Unicode white space trimmed inside braces
      "11" + repeat("+1", 999),             // exactly 2,000 bytes
      repeat("(", 64) + "1" + repeat(")", 64),
      repeat("-", 64) + "1",
      repeat("!", 64) + "true",
  };
  for (const std::string& e : ok) {
    SCOPED_TRACE(e);
    ExprResult r = ParseExpr(e);
    // The streamed message is evaluated only when the expectation fails, so Err is not read while
    // it is empty.
    EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
  }
}

// Every blank byte alone separates tokens; any other byte does not.
TEST(ParseExpr, Blanks) {
  for (char b : std::string("\t\n\v\f\r \x85\xA0")) {
    // The blank is put before and after the operator and at the end, which covers both the search
    // for the next token and the final test for leftover text.
    const std::string e = std::string("1") + b + "+" + b + "{m01.x}" + b;
    // The byte is traced as a number, since a blank would not show; the step through unsigned char
    // keeps 0x85 at 133 where char is signed.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(b)));
    EXPECT_FALSE(ParseExpr(e).Err.has_value());
  }
  // 0x1F is a control byte outside the blank list, so it is met as an unexpected byte after the 1.
  EXPECT_TRUE(ParseExpr("1\x1f+2").Err.has_value());
}

TEST(ParseExpr, References) {
  ExprResult r = ParseExpr("{cnc_01.speed} * 2");
  EXPECT_THAT(r.Tags, ElementsAre("cnc_01.speed"));
  EXPECT_THAT(r.Params, IsEmpty());

  // The same "$" leads to different lists: outside braces the name goes to Params without it,
  // inside braces the trimmed text goes to Tags with it.
  r = ParseExpr("$gain * { $machine.speed }");
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_THAT(r.Tags, ElementsAre("$machine.speed"));
  EXPECT_THAT(r.Params, ElementsAre("gain"));

  // Repeats are kept in order of appearance, and a parameter name outside braces may start with a
  // digit.
  r = ParseExpr("{cnc_01.speed} + {cnc_01.speed} + $1x + $gain + $gain");
  EXPECT_THAT(r.Tags, ElementsAre("cnc_01.speed", "cnc_01.speed"));
  EXPECT_THAT(r.Params, ElementsAre("1x", "gain", "gain"));
}

// The browser evaluates what this check accepts: both sides read one case table, so a
// message, a position or a found reference cannot drift apart.
TEST(ParseExpr, CasesSharedWithTheBrowser) {
  std::ifstream in(KEL_WEB_EXPR_CASES);
  // A file that cannot be opened fails here with its path, before the parser is given an empty
  // text.
  ASSERT_TRUE(in) << KEL_WEB_EXPR_CASES;
  std::stringstream text;
  text << in.rdbuf();
  const boost::json::object cases = boost::json::parse(text.str()).as_object();
  auto strings = [](const boost::json::value& v) {
    std::vector<std::string> out;
    for (const auto& s : v.as_array()) out.emplace_back(s.as_string());
    return out;
  };
  // A loop over an empty list would pass without testing anything, so the list has to hold at
  // least one case.
  ASSERT_FALSE(cases.at("fails").as_array().empty());
  for (const auto& c : cases.at("fails").as_array()) {
    const std::string expr(c.at("expr").as_string());
    SCOPED_TRACE(expr);
    ExprResult r = ParseExpr(expr);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->Text(), std::string(c.at("error").as_string()));
  }
  ASSERT_FALSE(cases.at("accepts").as_array().empty());
  for (const auto& c : cases.at("accepts").as_array()) {
    const std::string expr(c.at("expr").as_string());
    SCOPED_TRACE(expr);
    ExprResult r = ParseExpr(expr);
    ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
    // Whole lists are compared, so order and repeats have to agree with the table as well.
    EXPECT_EQ(r.Tags, strings(c.at("tags")));
    EXPECT_EQ(r.Params, strings(c.at("params")));
  }
  // Every expression the browser computes a value of is one the check accepts.
  for (const auto& c : cases.at("values").as_array()) {
    // Only acceptance is tested for these entries; the computed values in the table are not
    // compared here.
    const std::string expr(c.at("expr").as_string());
    ExprResult r = ParseExpr(expr);
    EXPECT_FALSE(r.Err.has_value()) << expr << ": " << r.Err->Text();
  }
}

TEST(NamePatterns, WholeText) {
  struct Case {
    std::string s;
    bool tagPath, paramRef, machineName;
  };
  // The machine part takes 3 to 32 characters, so "ab.speed" and 33 times "m" are refused. The
  // entries ending in a line feed depend on "$" matching only at the very end; with the usual
  // meaning of "$" in PCRE2 they would match.
  const std::vector<Case> cases = {
      {"cnc_01.speed", true, false, false},     {"$machine.speed", true, false, false},
      {"cnc_01.$status", true, false, false},   {"$sys.cpu", true, false, false},
      {"$sys.buffer_rows", true, false, false}, {"ab.speed", false, false, false},
      {"cnc_01.1speed", false, false, false},   {"cnc_01.speed\n", false, false, false},
      {"cnc_01.speed.x", false, false, false},  {repeat("m", 33) + ".x", false, false, false},
      {"$valve", false, true, false},           {"$valve\n", false, false, false},
      {"$1valve", false, false, false},         {"m01", false, false, true},
      {"m-01_x", false, false, true},           {"m0", false, false, false},
      {"m01\n", false, false, false},           {repeat("m", 33), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(IsTagPath(c.s), c.tagPath);
    EXPECT_EQ(IsParamRef(c.s), c.paramRef);
    EXPECT_EQ(IsMachineName(c.s), c.machineName);
  }
  std::string name;
  ASSERT_TRUE(IsParamRef("$valve", &name));
  EXPECT_EQ(name, "valve");

  std::string param, rest;
  ASSERT_TRUE(MatchTemplate("$machine.speed", &param, &rest));
  EXPECT_EQ(param, "machine");
  EXPECT_EQ(rest, "speed");
  // The rest keeps its own "$"; only the one before the parameter name is dropped.
  ASSERT_TRUE(MatchTemplate("$m.$status", &param, &rest));
  EXPECT_EQ(rest, "$status");
  // The rest needs at least one character, and "." does not cross a line feed, so neither "$m."
  // nor "$m.a\nb" can reach the end of the pattern.
  EXPECT_FALSE(MatchTemplate("$m."));
  EXPECT_FALSE(MatchTemplate("$m.a\nb"));
  EXPECT_FALSE(MatchTemplate("m01.speed"));
}

TEST(InfoCardTags, FirstAppearanceWithoutRepeats) {
  // The card pattern is looser than a tag path: "a.b.c" is taken although IsTagPath refuses it.
  // "{bad}" has no dot, "{.x}" nothing before it and "{m01.}" nothing after it, so these three are
  // passed over.
  EXPECT_THAT(InfoCardTags("Speed {m01.speed} of {m01.speed}; {$machine.x} {bad} {a.b.c} "
                           "{.x} {m01.} {m-1.$status}"),
              ElementsAre("m01.speed", "$machine.x", "a.b.c", "m-1.$status"));
  EXPECT_THAT(InfoCardTags("no references"), IsEmpty());
}

}  // namespace
}  // namespace kel::pages
