// The calendar arithmetic and the due states of the three triggers.
#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/core/timefmt.hpp"
#include "internal/maintenance/plans.hpp"

namespace kel::maintenance {
namespace {

using namespace std::chrono_literals;

WallTime T(std::string_view s) { return *core::ParseTime(s); }
const date::time_zone* berlin() { return date::locate_zone("Europe/Berlin"); }

TEST(Plans, AddIntervalOnTheLocalCalendar) {
  struct tc {
    std::string from;
    int n;
    std::string unit, want;
  };
  const std::vector<tc> cases = {
      {"2026-01-31T08:00:00+01:00", 1, "month", "2026-03-03T08:00:00+01:00"},
      {"2028-01-31T08:00:00+01:00", 1, "month", "2028-03-02T08:00:00+01:00"},
      {"2026-01-05T08:00:00+01:00", 2, "week", "2026-01-19T08:00:00+01:00"},
      // Across the spring change the wall-clock time stays.
      {"2026-03-28T08:00:00+01:00", 1, "day", "2026-03-29T08:00:00+02:00"},
      // 02:30 does not exist on 29 March: forward by the gap.
      {"2026-03-28T02:30:00+01:00", 1, "day", "2026-03-29T03:30:00+02:00"},
      // 02:30 happens twice on 25 October: the earlier, summer one.
      {"2026-10-24T02:30:00+02:00", 1, "day", "2026-10-25T02:30:00+02:00"},
      {"2026-01-05T08:00:00+01:00", 3, "fortnight", "2026-01-08T08:00:00+01:00"},
      {"2026-01-05T08:00:00+01:00", -2, "day", "2026-01-03T08:00:00+01:00"},
  };
  for (const tc& c : cases)
    EXPECT_EQ(core::FormatTime(AddInterval(T(c.from), c.n, c.unit, berlin())),
              core::FormatTime(T(c.want)))
        << c.from << " + " << c.n << " " << c.unit;
}

TEST(Plans, Evaluate) {
  const WallTime day0 = T("2026-01-05T08:00:00+01:00");
  Trigger cal;
  cal.Loc = berlin();
  cal.IntervalN = 7;
  cal.IntervalUnit = "day";
  cal.LeadDays = 2;
  cal.LastDoneAt = day0;
  struct tc {
    WallTime now;
    std::string state;
  };
  for (const tc& c : std::vector<tc>{
           {day0 + 24h * 4, "ok"}, {day0 + 24h * 5, "due_soon"}, {day0 + 24h * 7, "due"}}) {
    DueState d = cal.Evaluate(c.now);
    EXPECT_EQ(d.State, c.state);
    EXPECT_EQ(d.NextDueAt, day0 + 24h * 7);
  }
  // Calendar and hours due together: calendar, the earlier of the date and now.
  Trigger both = cal;
  both.RunHours = 10;
  both.HoursUsed = 12;
  const WallTime now = day0 + 24h * 8;
  DueState d = both.Evaluate(now);
  EXPECT_EQ(d.State, "due");
  EXPECT_EQ(d.Reason, "calendar");
  EXPECT_EQ(d.NextDueAt, day0 + 24h * 7);
  EXPECT_EQ(d.HoursLeft, -2);
  // Hours due soon before a later calendar date.
  Trigger soon = cal;
  soon.LeadDays = 0;
  soon.RunHours = 10;
  soon.HoursUsed = 9.5;
  soon.LeadHours = 1;
  d = soon.Evaluate(day0 + 24h);
  EXPECT_EQ(d.State, "due_soon");
  EXPECT_EQ(d.Reason, "hours");
  EXPECT_EQ(d.NextDueAt, day0 + 24h + 30min);
  // A counter projects no date.
  Trigger count;
  count.CountLimit = 100;
  count.CountUsed = 95;
  count.LeadCount = 10;
  d = count.Evaluate(day0);
  EXPECT_EQ(d.State, "due_soon");
  EXPECT_EQ(d.Reason, "count");
  EXPECT_FALSE(d.NextDueAt);
  EXPECT_EQ(d.CountLeft, 5);
  count.CountUsed = 120;
  d = count.Evaluate(day0);
  EXPECT_EQ(d.State, "due");
  EXPECT_EQ(d.NextDueAt, day0);
}

}  // namespace
}  // namespace kel::maintenance
