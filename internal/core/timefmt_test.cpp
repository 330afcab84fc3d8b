#include "internal/core/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace kel::core {
namespace {

using namespace std::chrono;

TEST(TimeFormat, TrimsFractionAndRoundTrips) {
  const WallTime base = WallTime(seconds(1772352902));  // 2026-03-01T08:15:02Z
  struct Case {
    WallTime t;
    const char* text;
  } cases[] = {
      {base, "2026-03-01T08:15:02Z"},
      {base + milliseconds(500), "2026-03-01T08:15:02.5Z"},
      {base + microseconds(123456), "2026-03-01T08:15:02.123456Z"},
      {base + nanoseconds(1), "2026-03-01T08:15:02.000000001Z"},
      {WallTime(seconds(-1)), "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.text);
    auto back = ParseTime(c.text);
    ASSERT_TRUE(back) << back.err().Text();
    EXPECT_EQ(*back, c.t) << c.text;
  }
  EXPECT_EQ(*ParseTime("2026-03-01T10:15:02+02:00"), base);
  for (const char* bad : {"", "2026-03-01", "2026-02-30T00:00:00Z", "2026-03-01T08:15:02",
                          "2026-03-01T08:15:02.Z", "2026-03-01T24:00:00Z", "2026-03-01T08:15:02Zx"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
}

TEST(TimeFormat, LocalTimeCarriesItsOffsetAndReadsBack) {
  const WallTime t = WallTime(seconds(1772352902) + milliseconds(250));  // 08:15:02.25Z
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC0", "2026-03-01T08:15:02.25Z"},
      {"CET-1", "2026-03-01T09:15:02.25+01:00"},
      {"NST3:30", "2026-03-01T04:45:02.25-03:30"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(FormatLocalTime(t), c.text) << c.tz;
    EXPECT_EQ(*ParseTime(c.text), t) << c.text;
  }
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace kel::core
