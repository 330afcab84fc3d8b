/*
 * Holds the text helpers to exact expected output, mostly through tables of input and wanted text.
 * Float values go through two printers with different rules, FormatFloatV and AppendJSONFloat, so
 * the same number can have two right spellings: 1e6 is 1e+06 in the first, while the second stays
 * plain up to 1e21. Quote is tested first and later used to print failing inputs, since those may
 * hold bytes a terminal can't show. The tests share no state and can run in any order.
 */
#include "internal/core/gofmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kel::core {
namespace {

TEST(Quote, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"Grüße 温度", "\"Grüße 温度\""},
      {"\xc2\xa0", R"("\u00a0")"},  // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag character (format)
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate: invalid bytes
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The switch to an exponent depends on size: 123456 and 0.0001 stay plain, 1e6 and 0.00001 do not,
// and the exponent has at least two digits. The bits argument picks the precision the digits must
// restore: 0.1f is 0.1 at 32 bits, but 0.10000000149011612 once widened and printed at 64.
TEST(FormatFloat, DefaultForm) {
  struct Case {
    double v;
    int bits;
    const char* want;
  } cases[] = {
      {0, 64, "0"},
      {1, 64, "1"},
      {-2.5, 64, "-2.5"},
      {0.1, 64, "0.1"},
      {123456, 64, "123456"},
      {1e6, 64, "1e+06"},
      {1234567, 64, "1.234567e+06"},
      {0.0001, 64, "0.0001"},
      {0.00001, 64, "1e-05"},
      {1e21, 64, "1e+21"},
      {1e100, 64, "1e+100"},
      {0.1f, 32, "0.1"},
      {static_cast<double>(0.1f), 64, "0.10000000149011612"},
      {std::numeric_limits<double>::infinity(), 64, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 64, "-Inf"},
      {std::nan(""), 64, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatV(c.v, c.bits), c.want) << c.want;
}

// Here plain digits run from 0.000001 up to just below 1e21, and a small exponent is not padded
// (1e-7, not 1e-07). Negative zero loses its sign and NaN becomes null, as JSON has no word for
// it.
TEST(FormatFloat, JSONForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {5, "5"},
      {1.5, "1.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {123456789, "123456789"},
      {-71.25, "-71.25"},
      {-0.000001, "-0.000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345678.0, "123456789012345680"},
      {9.999999999999999e20, "999999999999999900000"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONFloat(out, c.v);
    EXPECT_EQ(out, c.want) << c.want;
  }
  // A float32 value has its own shortest digits.
  const std::pair<float, const char*> floats[] = {{0.1f, "0.1"},
                                                  {-3.4028235e38f, "-3.4028235e+38"},
                                                  {16777216.0f, "16777216"},
                                                  {1e-7f, "1e-7"},
                                                  {71.3f, "71.3"},
                                                  {123456792.0f, "123456790"}};
  // 123456792 prints as 123456790 because floats of that size lie 8 apart: eight digits already
  // name the value, and a zero fills the last place.
  for (const auto& [v, want] : floats) {
    std::string out;
    AppendJSONFloat(out, v, 32);
    EXPECT_EQ(out, want) << want;
  }
}

// The bad inputs are, in order, a slash overlong in two bytes and in three, the surrogate U+D800,
// a value past U+10FFFF, a lone continuation byte and a sequence cut short.
TEST(UTF8, DecodeRejectsMalformed) {
  EXPECT_TRUE(ValidUTF8("Grüße"));
  for (std::string bad :
       {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xe2\x82"})
    EXPECT_FALSE(ValidUTF8(bad)) << Quote(bad);
  std::string s;
  AppendUTF8(s, 0x1F600);
  EXPECT_EQ(s, "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace kel::core

namespace kel::core {
namespace {

// Zero seconds are kept after minutes (1m0s), and 3723s splits into 3600 + 120 + 3. Below a second
// the unit shrinks instead, so 250ms is not 0.25s.
TEST(DurationText, PrintsAsGoDoes) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {{0s, "0s"},
               {1s, "1s"},
               {32s, "32s"},
               {60s, "1m0s"},
               {90s, "1m30s"},
               {1500ms, "1.5s"},
               {250ms, "250ms"},
               {3723s, "1h2m3s"},
               {nanoseconds(42), "42ns"},
               {-2s, "-2s"},
               {microseconds(5), "5\u00b5s"}};
  for (auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
}

// Unicode white space is trimmed at both ends; a text ending in plain ASCII is kept whole.
TEST(TrimSpace, BothEnds) {
  // The byte 0xff is not a character and so not white space: it stays, though the blanks around it
  // go. An é also ends in a byte above ASCII and must not be cut.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {" a b ", "a b"},
      {"\t\v\f\r\na\n", "a"},
      {"\u00a0a\u3000", "a"},
      {"a\u0085", "a"},
      {"\u2028", ""},
      {"x\u00a0", "x"},
      {"\xff", "\xff"},
      {" \xff ", "\xff"},
      {"é", "é"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace kel::core
