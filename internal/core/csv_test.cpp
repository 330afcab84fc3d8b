#include "internal/core/csv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace kel::core {
namespace {

// Plain decimals and every other form strtod takes read alike; anything left over, a
// leading blank or an out-of-range magnitude is no number.
TEST(CSVNumber, Forms) {
  struct Case {
    std::string in;
    std::optional<double> want;
  } cases[] = {
      {"60.5", 60.5},
      {"-2.75", -2.75},
      {"007", 7},
      {"0.1", 0.1},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"9007199254740993", 9007199254740992.0},  // rounds to even
      {"1.", 1},
      {".5", 0.5},
      {"1e3", 1000},
      {"+5", 5},
      {"0x10", 16},
      {"-inf", -INFINITY},
      {"\v5", std::nullopt},
      {"INF", INFINITY},
      {"C123", std::nullopt},
      {"1.5x", std::nullopt},
      {"-", std::nullopt},
      {"1..2", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"1" + std::string(400, '0'), std::nullopt},
      {"-1" + std::string(400, '0'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(csvNumber(c.in), c.want) << c.in;
  auto zero = csvNumber("-0");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(*zero == 0 && std::signbit(*zero));
  auto tiny = csvNumber("0." + std::string(400, '0') + "1");
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(*tiny >= 0 && *tiny < 1e-300);
}

// The export writes its cells one by one and the writer whole records: both quote alike,
// and only where a reader would otherwise split, trim or end the field.
TEST(CSVWriter, QuotesOnlyWhatWouldNotReadBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"12.5", "12.5"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" lead", "\" lead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},  // a space that is not ASCII
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"a\\.", "a\\."},
  };
  for (const auto& [field, want] : cases) {
    std::string out = "x";
    AppendCSVField(out, field);
    EXPECT_EQ(out, "x" + want) << field;
  }
  std::string written;
  CSVWriter w([&](std::string_view s) -> kel::Err {
    written += s;
    return {};
  });
  ASSERT_FALSE(w.Write({"a,b", "", "c"}));
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(written, "\"a,b\",,c\n");
}

}  // namespace
}  // namespace kel::core
