/*
 * Checks the language end to end: each source text is parsed, evaluated with a fixed clock and
 * compared with an expected Value. Most tables go through runCases, where an expected None stands
 * for the "no value" error. Tags plays the caller's lookup and records the names requested, which
 * lets the short-circuit test see which branches ran. The last tests call Expr::Eval directly, to
 * cover a null lookup, the real clock and one expression shared by several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <ostream>
#include <thread>
#include <vector>

#include "internal/calc/expr.hpp"
#include "internal/core/clock.hpp"

namespace kel::calc {

// GoogleTest finds this by argument-dependent lookup and uses it to print a Value in a failed
// comparison. It therefore stands in the namespace of Value, outside the unnamed one below, where
// that lookup would not find it.
void PrintTo(const Value& v, std::ostream* os) {
  // Indexed directly by kind(), so the order must follow the enumeration of kinds, and a new kind
  // needs an entry here.
  static const char* kinds[] = {"none", "bool", "int", "uint", "float", "text"};
  *os << kinds[static_cast<int>(v.kind())] << "(" << Str(v) << ")";
}

namespace {

// A lookup over a fixed table that records every name it is asked for.
struct Tags {
  // The transparent std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, Value, std::less<>> values;
  // Mutable because the const lookup() hands out a function that appends here.
  mutable std::vector<std::string> asked = {};

  // The returned function holds a pointer to this object, so the Tags must outlive each evaluation
  // that uses it.
  Lookup lookup() const {
    return [this](std::string_view name) -> std::optional<Value> {
      asked.emplace_back(name);
      auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }
};

// A parse error comes back through the same Result as an evaluation error; runCases tells them
// apart by comparing with ErrNoValue, so a misspelt source cannot pass as "no value".
Result<Value> eval(std::string_view src, const Tags& tags = {}) {
  auto e = Parse(src);
  if (!e) return e.err();
  // The clock is never advanced, so now() has one fixed result that the table in Builtins can
  // name.
  static const core::ManualClock clock;
  return e->Eval(tags.lookup(), clock);
}

struct Case {
  std::string src;
  Value want;  // None: expect "no value"
};

void runCases(const std::vector<Case>& cases, const Tags& tags = {}) {
  for (const Case& c : cases) {
    auto got = eval(c.src, tags);
    // None serves as the marker for failure, so a table cannot expect None as a successful result.
    if (c.want.IsNone()) {
      ASSERT_FALSE(got) << c.src << " gave " << testing::PrintToString(*got);
      EXPECT_TRUE(Is(got.err(), ErrNoValue())) << c.src << ": " << got.err().Text();
      EXPECT_EQ(got.err().Text(), "no value");
      continue;
    }
    ASSERT_TRUE(got) << c.src << ": " << got.err().Text();
    EXPECT_EQ(*got, c.want) << c.src;
  }
}

// For example, 7 % 4 * 2 is (7 % 4) * 2 = 6, while grouping from the right would give 7 % 8 = 7.
TEST(Eval, Precedence) {
  // Each expression gives a different value under the wrong grouping.
  runCases(
      {
          {"1 - 2 - 3", -4.0},        {"12 / 3 / 2", 2.0},
          {"2 + 3 * 4", 14.0},        {"2 * 3 + 4", 10.0},
          {"10 - 4 + 3", 9.0},        {"7 % 4 * 2", 6.0},
          {"2 * -3", -6.0},           {"-2 * 3 + 1", -5.0},
          {"-(2 + 3)", -5.0},         {"(2 + 3) * 4", 20.0},
          {"1 || 0 && 0", 1.0},       {"0 && 1 || 1", 1.0},
          {"1 < 2 == true", true},    {"3 > 2 > 1", false},  // (3 > 2) > 1 is true > 1
          {"1 + 1 == 2", true},       {"2 == 2 && 0", 0.0},
          {"1 ? 2 : 0 ? 4 : 5", 2.0}, {"0 ? 2 : 0 ? 4 : 5", 5.0},
          {"1 ? 0 ? 3 : 4 : 5", 4.0}, {"0 || 1 ? 7 : 8", 7.0},
          {"1 ? 2 : 3 + 10", 2.0},    {"!0 + 1", 2.0},
          {"!!{a.b}", true},          {"-'5' + 1", -4.0},
          {"1 <= 1 != 2 >= 3", true},
      },
      Tags{{{"a.b", Value(3.0)}}});
}

// Value() marks the rows whose final result is infinite or NaN. An infinity inside the expression
// is allowed, as 1/0 > 5 ends in a bool. Two texts are equal only as texts, so '5' and '05'
// differ, yet < turns both sides into numbers and finds '5' below '10'.
TEST(Eval, Operators) {
  runCases({
      {"1 + 2", 3.0},
      {"'a' + 1", "a1"},
      {"'1' + 2", "12"},
      {"1 + '2'", "12"},
      {"0.1 + 0.2 + ''", "0.3"},
      {"'3' * 2", 6.0},
      {"-'5'", -5.0},
      {"-true", -1.0},
      {"true + true", 2.0},
      {"1/0", Value()},
      {"1/0 > 5", true},
      {"-1/0 < 0", true},
      {"0/0 == 0/0", false},
      {"0/0 != 0/0", true},
      {"1/(1/0)", 0.0},  // an infinity on the way is fine
      {"-7 % 3", -1.0},
      {"7 % -3", 1.0},
      {"7.5 % 2", 1.5},
      {"5 % 0", Value()},
      {"'abc' == 'abc'", true},
      {"'1' == 1", true},
      {"true == 1", true},
      {"'5' == '05'", false},
      {"'true' == true", false},
      {"'5' < '10'", true},  // texts compare as numbers
      {"'b' > 'a'", false},
      {"0/0 < 1 || 0/0 >= 1", false},
      {"!''", true},
      {"!'0'", false},
      {"!0", true},
      {"!'x'", false},
      {"'' && 5", ""},  // && and || yield an operand itself
      {"'x' || 5", "x"},
      {"0 || 'y'", "y"},
      {"'it\\'s'", "it's"},
      {"\"a\\nb\"", "anb"},
      {"'say \"hi\"'", "say \"hi\""},
      {"'\xff\xfe'", "\xff\xfe"},  // taken byte for byte
      {".5", 0.5},
      {"1.", 1.0},
      {"1e5", 1e5},
      {"2.5E-3", 2.5e-3},
      {"1e-400", 0.0},
      {"007", 7.0},
      {"true", true},
      {" \t1\r\n", 1.0},
  });
}

// The largest uint64 has no exact double, so {m.u} would show any detour through a number
// conversion. The two speed tags differ in letter case alone and must stay apart: 2 * 10 + 3 = 23.
TEST(Eval, TagReferences) {
  Tags tags{{
      {"m.t", Value(int64_t{7})},
      {"m.u", Value(uint64_t{18446744073709551615u})},
      {"m.s", Value("12")},
      {"m.zero", Value(int64_t{0})},
      {"m.nan", Value(std::nan(""))},
      {"Line1.Speed", Value(2.0)},
      {"line1.speed", Value(3.0)},
  }};
  // Rows with the unknown {a.b} come in two sorts: where the reference is evaluated the whole
  // result is "no value", even for {a.b} == {a.b}; where a branch skips it, the missing tag does
  // no harm.
  runCases(
      {
          {"{m.t}", int64_t{7}},  // a bare reference keeps the looked-up kind
          {"{m.t} + 0", 7.0},
          {"{m.u}", uint64_t{18446744073709551615u}},
          {"{m.s} * 2", 24.0},
          {"{m.s} + 1", "121"},
          {"{m.zero} || {m.t}", int64_t{7}},
          {"{m.t} && {m.zero}", int64_t{0}},
          {"1 ? {m.t} : 0", int64_t{7}},
          {"if(0, 1, {m.t})", int64_t{7}},
          {"{m.nan}", Value()},  // a non-finite result is no value, looked up or not
          {"{ Line1.Speed } * 10 + {line1.speed}", 23.0},
          {"{a.b}", Value()},
          {"{a.b} == {a.b}", Value()},
          {"{a.b} + 'x'", Value()},
          {"1 || {a.b}", 1.0},
          {"0 && {a.b}", 0.0},
          {"if(1, 2, {a.b})", 2.0},
          {"if(0, {a.b}, 3)", 3.0},
          {"1 ? 2 : {a.b}", 2.0},
          {"0 ? {a.b} : 3", 3.0},
          {"0 || {a.b}", Value()},
      },
      tags);
}

// A missing tag does not end the evaluation, so max({x.a}, {x.b}) + {x.c} still asks for all three
// names although the first two are unknown.
TEST(Eval, ShortCircuitSkipsLookups) {
  struct Case {
    std::string src;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"1 || {a.b}", {}},
      {"0 && {a.b}", {}},
      {"if({x.c}, {x.a}, {x.b})", {"x.c", "x.b"}},
      {"{x.c} ? {x.a} : {x.b}", {"x.c", "x.b"}},
      {"{x.c} || {x.a}", {"x.c", "x.a"}},
      {"max({x.a}, {x.b}) + {x.c}", {"x.a", "x.b", "x.c"}},  // left to right
      {"{ Line1.Speed } + {line1.speed}", {"Line1.Speed", "line1.speed"}},
  };
  for (const Case& c : cases) {
    // Built anew for each case so that the record of names starts empty. The result is discarded,
    // since several cases end in "no value" and the names alone matter.
    Tags tags{{{"x.c", Value(false)}}};
    (void)eval(c.src, tags);
    EXPECT_EQ(tags.asked, c.asked) << c.src;
  }
}

TEST(Eval, Builtins) {
  // The same literal as the evaluator uses, so the comparison can be exact.
  const double pi = 3.141592653589793;
  // round and format treat ties differently: round(2.5) is 3, while format(2.5, 0) gives "2".
  // Decimals are limited to 0 to 10, so 11 behaves as 10 and -1 as 0. In bit(1e300, 62) the number
  // saturates at 2^63 - 1, whose bit 62 is set.
  runCases({
      {"abs(-2.5)", 2.5},
      {"abs('-3')", 3.0},
      {"ceil(1.2)", 2.0},
      {"ceil(-1.2)", -1.0},
      {"floor(-1.2)", -2.0},
      {"sqrt(16)", 4.0},
      {"sqrt(-1)", Value()},
      {"exp(0)", 1.0},
      {"log(exp(2))", 2.0},
      {"log(0)", Value()},
      {"log(0) < 0", true},  // -infinity
      {"log(-1) == log(-1)", false},
      {"log10(1000)", 3.0},
      {"sin(0)", 0.0},
      {"cos(0)", 1.0},
      {"tan(0)", 0.0},
      {"asin(1) * 2 == pi()", true},
      {"acos(1)", 0.0},
      {"atan(1) * 4 == pi()", true},
      {"atan2(1, 0) * 2 == pi()", true},
      {"atan2(0, -1) == pi()", true},
      {"pow(2, 10)", 1024.0},
      {"pow(0, 0)", 1.0},
      {"pow(-8, 1/3)", Value()},
      {"pi()", pi},
      {"now()", 1767225600000.0},
      {"min(3, 1, 2)", 1.0},
      {"max(1, 5, 3)", 5.0},
      {"max('7', 2)", 7.0},
      {"min(3, 'abc')", Value()},
      {"max(0/0, 1) == max(0/0, 1)", false},
      {"sum(1)", 1.0},
      {"sum('2', 3)", 5.0},
      {"avg(1, 2, 3, 4)", 2.5},
      {"avg(5)", 5.0},
      {"clamp(5, 0, 10)", 5.0},
      {"clamp(-5, 0, 10)", 0.0},
      {"clamp(15, 0, 10)", 10.0},
      {"clamp(5, 10, 0)", 0.0},  // hi wins when lo > hi
      {"round(2.5)", 3.0},
      {"round(-2.5)", -2.0},
      {"round(2.4)", 2.0},
      {"round(1.23456, 2)", 1.23},
      {"round(1.5, 0.9)", 2.0},  // decimals truncated toward zero
      {"round(1.23456789012345, 11)", 1.2345678901},
      {"round(1.23456789012345, 10)", 1.2345678901},
      {"round(17.5, -1)", 18.0},
      {"round(2.5, 0/0)", 3.0},
      {"bit(5, 0)", 1.0},
      {"bit(5, 1)", 0.0},
      {"bit(5, 2)", 1.0},
      {"bit(5, 64)", 1.0},
      {"bit(-1, 63)", 1.0},
      {"bit(4.9, 2.9)", 1.0},  // both truncated
      {"bit(-2, 0)", 0.0},
      {"bit(1e300, 62)", 1.0},  // saturates rather than overflowing
      {"bit(0/0, 0)", 0.0},
      {"if(1, 'a', 'b')", "a"},
      {"if('', 'a', 'b')", "b"},
      {"if(1, true, 0)", true},
      {"concat('a', 1, true, 0.5)", "a1true0.5"},
      {"concat(1/3)", "0.333333"},
      {"concat(1/0, 0/0)", "+InfNaN"},
      {"format(3.14159, 2)", "3.14"},
      {"format(2, 0)", "2"},
      {"format(2.5, 0)", "2"},  // correctly rounded: 2.5 is a tie, to even
      {"format(0.125, 2)", "0.12"},
      {"format(1.005, 2)", "1.00"},  // 1.005 is below the tie in binary
      {"format(1, 12)", "1.0000000000"},
      {"format(1.5, -3)", "2"},
      {"format('2.25', 1)", "2.2"},
      {"format(1/0, 2)", ""},
      {"format(0/0, 2)", ""},
  });
}

TEST(Eval, FloatResultsAreFloats) {
  // Numbers the language computes are 64-bit floats, never integers.
  for (const char* src : {"1 + 2", "abs(-1)", "now()", "bit(5, 0)", "-{m.t}", "round(2)"}) {
    // The tag holds an integer, so -{m.t} shows that an operator turns it into a float, where a
    // bare reference would keep its kind.
    auto v = eval(src, Tags{{{"m.t", Value(int64_t{3})}}});
    ASSERT_TRUE(v) << src;
    EXPECT_TRUE(v->IsFloat()) << src;
  }
}

TEST(Eval, NoLookupFindsNothing) {
  auto e = Parse("{a.b} + 1");
  ASSERT_TRUE(e);
  // nullptr becomes an empty std::function, which leaves the reference without a value.
  EXPECT_TRUE(Is(e->Eval(nullptr).err(), ErrNoValue()));
  auto n = Parse("now()");
  ASSERT_TRUE(n);
  auto v = n->Eval(nullptr);  // the real clock
  ASSERT_TRUE(v);
  // Real time can only be bounded from below; 1.7e12 milliseconds after the epoch falls in
  // November 2023.
  EXPECT_GT(v->Float(), 1.7e12);
}

TEST(Eval, SharedAcrossThreads) {
  auto e = Parse("if({m.x} > 10, concat('hi ', {m.x}), {m.x} * 2)");
  ASSERT_TRUE(e);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Thread 0 stays at 0 to 6 and threads 2 and 3 above 10, while thread 1 runs from 10 to 16
        // and crosses the limit: 10 gives 20, 11 gives "hi 11". Mixed-up state between threads
        // would therefore show as a wrong value or kind.
        const double x = t * 10 + i % 7;
        auto v = e->Eval([x](std::string_view) { return std::optional<Value>(Value(x)); });
        const Value want = x > 10 ? Value("hi " + Str(Value(x))) : Value(x * 2);
        // Failures are counted in an atomic and asserted once on the main thread, after the
        // workers have finished.
        if (!v || *v != want) ++bad;
      }
    });
  }
  // Joining comes first because the workers use e and bad by reference, and destroying a joinable
  // std::thread terminates the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kel::calc
