#include "internal/decode/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kel::decode {
namespace {

// The number and the text of each kind, as conditions, triggers and messages read them.
TEST(Value, NumberAndTextOfEachKind) {
  struct Case {
    Value v;
    std::optional<double> number;
    std::string text;
  } cases[] = {
      {Value(), std::nullopt, "<nil>"},
      {Value(true), 1.0, "true"},
      {Value(false), 0.0, "false"},
      {Value(int64_t{-7}), -7.0, "-7"},
      {Value(uint64_t{18446744073709551615u}), 18446744073709551615.0, "18446744073709551615"},
      {Value(2.5), 2.5, "2.5"},
      {Value(1e21), 1e21, "1e+21"},
      {Value(0.1), 0.1, "0.1"},
      {Value("12"), std::nullopt, "12"},  // a text is no number, however it reads
      {Value(""), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberOf(c.v), c.number) << c.text;
    EXPECT_EQ(TextOf(c.v), c.text);
  }
  EXPECT_TRUE(std::isnan(*NumberOf(Value(std::numeric_limits<double>::quiet_NaN()))));
  EXPECT_EQ(TextOf(Value(std::numeric_limits<double>::infinity())), "+Inf");
}

}  // namespace
}  // namespace kel::decode
