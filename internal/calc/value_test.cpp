/*
 * Pins the conversion rules of the expression language with tables of values and expected results,
 * one test per function. The cases gather where the rules are easy to break: limits of the number
 * range, NaN, negative zero, texts that look like numbers or booleans, and Unicode white space.
 * Failure messages print the operands through Str, so a fault there can also garble the output of
 * the other tests.
 */
#include "internal/calc/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kel::calc {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ValueConversion, Num) {
  struct Case {
    Value in;
    double want;  // NaN means NaN
  };
  // The largest uint64_t has no exact double; the conversion and the literal beside it both round
  // to 2^64, so they still compare equal.
  const Case cases[] = {
      {Value(2.5), 2.5},
      {Value(int64_t{-7}), -7},
      {Value(uint64_t{18446744073709551615u}), 18446744073709551615.0},
      {Value(true), 1},
      {Value(false), 0},
      {Value(), kNaN},
      {Value(" 12 "), 12},
      {Value("\t-2.5E-3\n"), -2.5e-3},
      {Value("+.5"), 0.5},
      {Value("1."), 1},
      {Value("\u00a07\u3000"), 7},  // pasted non-breaking and ideographic spaces
      {Value(""), kNaN},
      {Value("  "), kNaN},
      {Value("abc"), kNaN},
      {Value("1 2"), kNaN},
      {Value("0x10"), kNaN},
      {Value("inf"), kNaN},
      {Value("NaN"), kNaN},
      {Value("1e400"), kNaN},  // too large
      {Value("1e-400"), 0},    // too small reads as zero
      {Value("1e"), kNaN},
      {Value("."), kNaN},
      {Value("1.2.3"), kNaN},
  };
  for (const Case& c : cases) {
    const double got = Num(c.in);
    // NaN is unequal to itself, so EXPECT_EQ could never pass for these cases.
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << Str(c.in) << " gave " << got;
    else
      EXPECT_EQ(got, c.want) << Str(c.in);
  }
}

TEST(ValueConversion, Truthy) {
  struct Case {
    Value in;
    bool want;
  };
  // Texts are judged by being empty or not, never by content, which is why "0" and "false" are
  // true while the number 0 and the boolean false are not.
  const Case cases[] = {
      {Value(), false},           {Value(true), true},        {Value(false), false},
      {Value(""), false},         {Value("0"), true},         {Value("false"), true},
      {Value(0.0), false},        {Value(-0.0), false},       {Value(kNaN), false},
      {Value(kInf), true},        {Value(0.1), true},         {Value(int64_t{0}), false},
      {Value(int64_t{-1}), true}, {Value(uint64_t{1}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(Truthy(c.in), c.want) << Str(c.in);
}

TEST(ValueConversion, Str) {
  struct Case {
    Value in;
    std::string want;
  };
  // 999999999999999 and 1e15 sit on either side of the switch from integer to float formatting,
  // and the output must look the same across it. Rounding works on the value times 1e6: 1.23456789
  // becomes 1234568 and prints as 1.234568, while 0.0000004 becomes 0.
  const Case cases[] = {
      {Value(), ""},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value("as is "), "as is "},
      {Value(0.1 + 0.2), "0.3"},
      {Value(1.0 / 3), "0.333333"},
      {Value(2.5), "2.5"},
      {Value(-2.0), "-2"},
      {Value(1e15), "1000000000000000"},
      {Value(999999999999999.0), "999999999999999"},
      {Value(1e21), "1000000000000000000000"},
      {Value(-0.0), "0"},
      {Value(-1e-9), "0"},  // rounds to -0
      {Value(1.23456789), "1.234568"},
      {Value(0.0000004), "0"},
      {Value(kNaN), "NaN"},
      {Value(kInf), "+Inf"},
      {Value(-kInf), "-Inf"},
      {Value(int64_t{-42}), "-42"},
      {Value(uint64_t{7}), "7"},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.in), c.want);
  // Huge finite numbers stay numbers instead of overflowing while being rounded.
  EXPECT_EQ(Str(Value(1e305)).size(), 306u);
  // 1e305 in plain notation is a first digit followed by 305 more, hence 306. The later digits
  // depend on the exact double, so only the length and the leading 1 are checked.
  EXPECT_EQ(Str(Value(1e305)).substr(0, 1), "1");
}

TEST(ValueConversion, Loose) {
  struct Case {
    Value a, b;
    bool want;
  };
  // Value("true") and Value(true) differ because a mixed pair is compared by number, and the text
  // "true" has none. An empty text is still a present value, so it does not equal nothing.
  const Case cases[] = {
      {Value("abc"), Value("abc"), true},
      {Value("5"), Value("05"), false},  // two texts compare as text
      {Value("1"), Value(1.0), true},
      {Value(true), Value(1.0), true},
      {Value(true), Value(true), true},
      {Value(true), Value(false), false},
      {Value("true"), Value(true), false},
      {Value(int64_t{7}), Value(7.0), true},
      {Value(uint64_t{7}), Value(int64_t{7}), true},
      {Value(kNaN), Value(kNaN), false},
      {Value(), Value(), true},
      {Value(), Value(0.0), false},
      {Value(""), Value(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Loose(c.a, c.b), c.want) << Str(c.a) << " == " << Str(c.b);
    // Each pair is tried both ways round, so a rule that looks at one operand only would fail
    // here.
    EXPECT_EQ(Loose(c.b, c.a), c.want) << "symmetry: " << Str(c.b) << " == " << Str(c.a);
  }
}

// Blanks inside the text stay. "\xe2\x80" is the start of U+2003 with its last byte missing, so it
// must not be taken for that space and cut off.
TEST(ValueConversion, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\u00a0\u2003x\u3000\u205f"), "x");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");  // invalid bytes are kept, not misread
  EXPECT_EQ(TrimSpace(" \xe2\x80"), "\xe2\x80");
  EXPECT_EQ(TrimSpace("\u00a0"), "");
  EXPECT_EQ(TrimSpace(""), "");
}

}  // namespace
}  // namespace kel::calc
