/*
 * Checks that formatting and parsing undo each other on both sides of 1970, that malformed text is
 * refused, that the range is exact at both ends, and that local text reads back as the same
 * instant. Tables of cases drive the tests. The local one changes the TZ variable of the whole
 * process and puts it back at its end, so no other thread may depend on the zone meanwhile.
 */
#include "internal/core/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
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
  // The texts fail at different stages: "2026-02-30" has a good layout but no such day, hour 24
  // breaks the hour limit, ".Z" has a dot without digits, and "Zx" leaves a character over.
  for (const char* bad :
       {"", "2026-03-01", "2026-02-30T00:00:00Z", "2026-03-01T08:15:02", "2026-03-01T08:15:02.Z",
        "2026-03-01T24:00:00Z", "2026-03-01T08:15:02Zx", "2026-1?:00:00Z\xC8",
        "\xFF\xFE"
        "2026-03-01T08:15:02Z"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
  // Text from a request need not be UTF-8: the refusal shows the bytes it could not read.
  EXPECT_EQ(ParseTime("2026-\xC8").err().Text(), "parse time \"2026-\\xc8\": not RFC 3339");
}

// Only the range every layer holds reads: text past the clock's ends used to wrap into
// another century, and text inside the clock but past the store's reach was stored and
// then could not be read back.
TEST(TimeFormat, RefusesInstantsOutsideTheRange) {
  // The end is exclusive, so the last accepted instant lies one nanosecond before it.
  const WallTime first = kTimeRangeStart, last = kTimeRangeEnd - nanoseconds(1);
  EXPECT_EQ(FormatTime(first), "1678-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(kTimeRangeEnd), "2262-01-01T00:00:00Z");
  // The range is judged after the offset is applied, not by the written year:
  // 01:59:59.999999999+02:00 on 2262-01-01 is still in 2261, while 23:59:59.999999999-00:01 on
  // 2261-12-31 falls in 2262.
  struct Case {
    const char* text;
    std::optional<WallTime> want;  // none: refused as out of range
  } cases[] = {
      {"2261-12-31T23:59:59.999999999Z", last},
      {"2262-01-01T00:00:00Z", std::nullopt},
      {"2262-01-01T01:59:59.999999999+02:00", last},
      {"2261-12-31T23:59:59.999999999-00:01", std::nullopt},
      {"2262-01-15T00:00:00Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2263-01-01T00:00:00Z", std::nullopt},
      {"2999-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999Z", std::nullopt},
      {"1678-01-01T00:00:00Z", first},
      {"1677-12-31T23:59:59.999999999Z", std::nullopt},
      {"1677-12-31T23:00:00-01:00", first},
      {"1678-01-01T00:59:59+01:00", std::nullopt},
      {"1677-12-01T00:00:00Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00Z", WallTime(seconds(0))},
      {"1969-12-31T23:59:59.999999999Z", WallTime(nanoseconds(-1))},
      {"2261-06-01T00:00:00Z", WallTime(seconds(9196156800))},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    if (c.want) {
      ASSERT_TRUE(t) << c.text << ": " << t.err().Text();
      EXPECT_EQ(*t, *c.want) << c.text;
      EXPECT_EQ(FormatTime(*t), FormatTime(*c.want)) << c.text;
    } else {
      // The streamed message is evaluated only when the assertion fails, so *t is read only when
      // it holds a value.
      ASSERT_FALSE(t) << c.text << " read as " << FormatTime(*t);
      EXPECT_TRUE(Is(t.err(), ErrTimeOutOfRange())) << c.text << ": " << t.err().Text();
    }
  }
  // Malformed text is not a range error.
  EXPECT_FALSE(Is(ParseTime("2999-02-30T00:00:00Z").err(), ErrTimeOutOfRange()));

  EXPECT_EQ(ClampToTimeRange(WallTime::min()), first);
  EXPECT_EQ(ClampToTimeRange(WallTime::max()), kTimeRangeEnd - microseconds(1));
  EXPECT_EQ(ClampToTimeRange(WallTime(seconds(0))), WallTime(seconds(0)));
}

TEST(TimeFormat, LocalTimeCarriesItsOffsetAndReadsBack) {
  const WallTime t = WallTime(seconds(1772352902) + milliseconds(250));  // 08:15:02.25Z
  const char* old = std::getenv("TZ");
  // A copy, because setenv may overwrite the text that getenv pointed to. Afterwards old only
  // tells whether the variable was set.
  const std::string saved = old ? old : "";
  // POSIX zone strings count hours west of Greenwich, so "CET-1" is an hour ahead of UTC and
  // "NST3:30" is behind it: 08:15 less 3:30 is 04:45.
  struct Case {
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC0", "2026-03-01T08:15:02.25Z"},
      {"CET-1", "2026-03-01T09:15:02.25+01:00"},
      {"NST3:30", "2026-03-01T04:45:02.25-03:30"},
  };
  // tzset makes the C library read TZ again, which localtime_r need not do by itself.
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
