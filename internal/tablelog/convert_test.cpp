// convert per storage type, and the default text of floats.
#include "internal/tablelog/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kel::tablelog {
namespace {

// A cell as text for comparison: "NULL", "bool:true", "i16:13", "f32:1.5", ...
std::string show(const Cell& c) {
  // The type prefix lets a case check the alternative as well as the value: an int16_t and an
  // int32_t holding 1 would otherwise both read "1". Each alternative of Cell has its own exact
  // overload, so no value slips into another one by implicit conversion.
  struct v {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(bool b) const { return b ? "bool:true" : "bool:false"; }
    std::string operator()(int16_t i) const { return "i16:" + std::to_string(i); }
    std::string operator()(int32_t i) const { return "i32:" + std::to_string(i); }
    std::string operator()(int64_t i) const { return "i64:" + std::to_string(i); }
    // The float widens to double before formatting, so the digits are those of the widened value.
    // The largest float therefore shows as 3.4028234663852886e+38, as the cases expect.
    std::string operator()(float f) const { return "f32:" + FloatText(f); }
    std::string operator()(double d) const { return "f64:" + FloatText(d); }
    std::string operator()(Big b) const { return "big:" + BigText(b); }
    std::string operator()(const std::string& s) const { return "text:" + s; }
  };
  return std::visit(v{}, c);
}

// Builds a number kept as decimal text, where val with a string gives plain text: for real,
// dec("2.25") becomes 2.25 while val("1.5") becomes NULL.
Value dec(std::string s) { return Value::Number(std::move(s)); }
Value val(decode::Value v) { return Value(std::move(v)); }

TEST(Convert, PerStorageType) {
  const double nan = std::nan("");
  struct Case {
    const char* type;
    Value in;
    std::string want;
  };
  // Limits are tested on both sides: 32767 fits smallint and 32768 becomes NULL; twenty nines fit
  // numeric(20,0) and 1e20 becomes NULL. Halves round away from zero, so 12.5 gives 13 and -12.5
  // gives -13. Real keeps NaN but turns infinity and 1e39 into NULL.
  const Case cases[] = {
      {"smallint", val(int64_t{32767}), "i16:32767"},
      {"smallint", val(int64_t{32768}), "NULL"},
      {"smallint", val(-32768), "i16:-32768"},
      {"smallint", val(12.5), "i16:13"},
      {"smallint", val(-12.5), "i16:-13"},
      {"smallint", dec("1e3"), "i16:1000"},
      {"smallint", val(0.49), "i16:0"},
      {"smallint", val(nan), "NULL"},
      {"integer", val(true), "i32:1"},
      {"integer", val("12"), "NULL"},
      {"integer", Value(), "NULL"},
      {"integer", dec("2147483648"), "NULL"},
      {"bigint", val(uint64_t{9223372036854775808u}), "NULL"},
      {"bigint", val(std::numeric_limits<int64_t>::min()), "i64:-9223372036854775808"},
      {"bigint", dec("9223372036854775807"), "i64:9223372036854775807"},
      {"bigint", val(2.5), "i64:3"},
      {"bigint", val(-2.5), "i64:-3"},
      {"bigint", val(1e300), "NULL"},
      {"real", val(1e39), "NULL"},
      {"real", val(1.5), "f32:1.5"},
      {"real", val(nan), "f32:NaN"},
      {"real", val(HUGE_VAL), "NULL"},
      {"real", val(3.4028234663852886e38), "f32:3.4028234663852886e+38"},
      {"real", dec("2.25"), "f32:2.25"},
      {"real", val("1.5"), "NULL"},
      {"double precision", dec("0.1"), "f64:0.1"},
      {"double precision", val(uint64_t{18446744073709551615u}), "f64:1.8446744073709552e+19"},
      {"double precision", val(false), "f64:0"},
      {"boolean", val(0), "bool:false"},
      {"boolean", val(-0.1), "bool:true"},
      {"boolean", val(nan), "bool:true"},
      {"boolean", dec("0.0"), "bool:false"},
      {"boolean", dec("2"), "bool:true"},
      {"boolean", val("abc"), "NULL"},
      {"boolean", val(true), "bool:true"},
      {"text", val(1000000.0), "text:1e+06"},
      {"text", dec("1000000"), "text:1000000"},
      {"text", val(0.5), "text:0.5"},
      {"text", val(true), "text:true"},
      {"text", val(int64_t{-7}), "text:-7"},
      {"text", val(uint64_t{18446744073709551615u}), "text:18446744073709551615"},
      {"text", val(nan), "text:NaN"},
      {"text", val(-HUGE_VAL), "text:-Inf"},
      {"text", val("as is"), "text:as is"},
      {"numeric(20,0)", val(uint64_t{18446744073709551615u}), "big:18446744073709551615"},
      {"numeric(20,0)", dec("18446744073709551615"), "big:18446744073709551615"},
      {"numeric(20,0)", dec("99999999999999999999"), "big:99999999999999999999"},
      {"numeric(20,0)", dec("-99999999999999999999"), "big:-99999999999999999999"},
      {"numeric(20,0)", dec("100000000000000000000"), "NULL"},
      {"numeric(20,0)", dec("1e20"), "NULL"},
      {"numeric(20,0)", val(1e20), "NULL"},
      {"numeric(20,0)", val(-0.5), "big:-1"},
      {"numeric(20,0)", val("1"), "NULL"},
      {"json", val(1), "NULL"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row. The
  // message adds the input as convert renders it for text, since the wanted string alone does not
  // identify the row.
  for (const auto& c : cases)
    EXPECT_EQ(show(convert(c.in, c.type)), c.want) << c.type << " " << show(convert(c.in, "text"));
}

TEST(Convert, FloatText) {
  // The switch to exponent form is pinned from both sides: 123456 stays plain while 1e6 and
  // 1234567 do not, and 0.0001 stays plain while 1.5e-5 does not. Negative zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {1e6, "1e+06"},      {1.5e-5, "1.5e-05"}, {123456, "123456"},    {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},  {0.5, "0.5"},        {-0.0, "-0"},          {1e21, "1e+21"},
      {0.1, "0.1"},        {1e-300, "1e-300"},  {std::nan(""), "NaN"}, {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"}, {100, "100"},
  };
  // FloatText returns a std::string, so the comparison with the const char* is by content, not by
  // address.
  for (const auto& [in, want] : cases) EXPECT_EQ(FloatText(in), want) << in;
}

}  // namespace
}  // namespace kel::tablelog
