// Hour buckets counted from 2000-01-01 00:00 in the server's local zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/datatables.hpp"

namespace kel::store {
namespace {

// Sets TZ for one test and restores it afterwards.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

using kel::testing::At;

TEST(Hours, BucketsStartOnFullLocalHoursInElapsedTime) {
  struct Case {
    const char* zone;
    std::string origin;  // HourOrigin in UTC
    std::string in, want;
  };
  const std::vector<Case> cases = {
      // Berlin, winter (UTC+1).
      {"Europe/Berlin", "1999-12-31T23:00:00Z", "2026-01-15T10:59:59.999+01:00",
       "2026-01-15T09:00:00Z"},
      {"Europe/Berlin", "1999-12-31T23:00:00Z", "2026-01-15T11:00:00+01:00",
       "2026-01-15T10:00:00Z"},
      // Before the origin: toward the past.
      {"Europe/Berlin", "1999-12-31T23:00:00Z", "1999-12-31T23:30:00+01:00",
       "1999-12-31T22:00:00Z"},
      {"Europe/Berlin", "1999-12-31T23:00:00Z", "1999-12-31T22:59:59.5Z", "1999-12-31T22:00:00Z"},
      // Across the spring change (02:00 CET becomes 03:00 CEST): still full local hours.
      {"Europe/Berlin", "1999-12-31T23:00:00Z", "2024-03-31T03:30:00+02:00",
       "2024-03-31T01:00:00Z"},
      // Half-hour zone: instants at half past the UTC hour.
      {"Asia/Kolkata", "1999-12-31T18:30:00Z", "2026-05-01T12:10:00Z", "2026-05-01T11:30:00Z"},
      {"UTC", "2000-01-01T00:00:00Z", "2026-05-01T12:10:00Z", "2026-05-01T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.in);
    Zone z(c.zone);
    EXPECT_EQ(core::FormatTime(HourOrigin()), c.origin);
    EXPECT_EQ(core::FormatTime(HourStart(At(c.in))), c.want);
  }
}

}  // namespace
}  // namespace kel::store
