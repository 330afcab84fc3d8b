/*
 * Pins shift parsing and checking, the cutting of time into buckets, and the figures computed per
 * bucket. The bucket tests give instants in UTC and cut them by Berlin time, so a local midnight
 * shows up as 23:00Z in winter and 22:00Z in summer. A bucketer is used in two steps: Start maps
 * an instant to its bucket's start and label, and Next takes that start to the following one;
 * Compute walks a range the same way and fills each bucket from raw points and hourly roll-ups.
 * Most tests are tables of cases run by one loop, with the case printed on failure.
 */
#include "internal/aggregate/aggregate.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::aggregate {
namespace {

using namespace std::chrono;

// The zone belongs to the library's own database and must not be freed. locate_zone throws when
// the name is not found, so a machine without zone data fails here and not in an expectation.
const date::time_zone* berlin() { return date::locate_zone("Europe/Berlin"); }

using kel::testing::At;

// Three shifts of eight hours. C runs from 22:00 to 06:00, so it gives the cases a shift that
// crosses midnight.
std::vector<ShiftDef> abc() { return {{"A", "06:00"}, {"B", "14:00"}, {"C", "22:00"}}; }

// The result is minutes since midnight, 6:5 being 6 * 60 + 5 = 365, and an empty optional stands
// for refused text. Each part is read as a number, so one digit or a sign passes as long as the
// value is in range: +1:-0 is 60, while -1:00 and 24:00 are refused. An hour with too many digits
// must be refused and not wrap round.
TEST(Shifts, Minutes) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"6:5", 365},    {"06:00", 360},   {"00:00", 0},
      {"23:59", 1439}, {"+1:-0", 60},    {"24:00", {}},
      {"12:60", {}},   {"06:00:00", {}}, {"0600", {}},
      {":30", {}},     {"6:", {}},       {" 6:00", {}},
      {"-1:00", {}},   {"6:5x", {}},     {"99999999999999999999:1", {}},
      {"", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(minutes(in), want) << in;
}

TEST(Shifts, Validate) {
  // The length limit is applied to bytes: these letters take two each, so the name exceeds 20 and
  // its case expects the name error.
  const std::string accented =
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
      "\xc3\xa9\xc3\xa9\xc3\xa9";  // 11 letters, 22 bytes
  // An empty err means the list is accepted.
  struct Case {
    std::vector<ShiftDef> shifts;
    std::string err;
  };
  // Starts are compared as minutes and not as text, so 06:00 and 6:00 clash, while names are
  // compared exactly, so A and a may stand together. A shift with a bad name is reported by its
  // position, counted from 1; the later checks can use its name.
  const std::vector<Case> cases = {
      {{}, "define 1 to 6 shifts"},
      {{{"1", "01:00"},
        {"2", "02:00"},
        {"3", "03:00"},
        {"4", "04:00"},
        {"5", "05:00"},
        {"6", "06:00"},
        {"7", "07:00"}},
       "define 1 to 6 shifts"},
      {{{"  ", "06:00"}}, "shift 1 needs a name of 1 to 20 characters"},
      {{{"A", "06:00"}, {accented, "07:00"}}, "shift 2 needs a name of 1 to 20 characters"},
      {{{"A", "6am"}}, "shift A: start must be HH:MM"},
      {{{"A", "06:00"}, {"B", "6:00"}}, "shift B: names and start times must be different"},
      {{{"A", "06:00"}, {"A", "07:00"}}, "shift A: names and start times must be different"},
      // The first failure wins, in list order.
      {{{"A", "x"}, {"", "07:00"}}, "shift A: start must be HH:MM"},
      {{{"A", "06:00"}, {"a", "07:00"}}, ""},
      {abc(), ""},
  };
  for (const auto& c : cases) {
    kel::Err e = ValidateShifts(c.shifts);
    EXPECT_EQ(e.Text(), c.err);
  }
}

TEST(Buckets, StartsAndLabels) {
  // t is the instant looked up, start and label describe the bucket holding it, and next is where
  // the following bucket begins.
  struct Case {
    std::string kind;
    std::vector<ShiftDef> shifts;
    const char* t;
    const char* start;
    const char* label;
    const char* next;
  };
  // Berlin is one hour ahead of UTC in winter, so 13:10Z falls in the hour labelled 14:00 that
  // starts at 13:00Z. Weeks follow ISO numbering: 1 January 2027 is still in week 53, which began
  // on Monday 28 December. March 2026 starts at 23:00Z but ends at 22:00Z, because summer time
  // begins within it. An unknown kind starts at the instant itself, is labelled with the local
  // time and offset, and moves on by one hour.
  const std::vector<Case> cases = {
      {"hour",
       {},
       "2024-03-05T13:10:00Z",
       "2024-03-05T13:00:00Z",
       "05 Mar 14:00",
       "2024-03-05T14:00:00Z"},
      {"day",
       {},
       "2024-03-05T13:10:00Z",
       "2024-03-04T23:00:00Z",
       "Tue 05 Mar",
       "2024-03-05T23:00:00Z"},
      {"week",
       {},
       "2024-03-10T20:00:00Z",
       "2024-03-03T23:00:00Z",
       "Week 10 (04 Mar)",
       "2024-03-10T23:00:00Z"},
      // A Sunday belongs to the week of the Monday six days before.
      {"week",
       {},
       "2024-03-10T22:30:00Z",
       "2024-03-03T23:00:00Z",
       "Week 10 (04 Mar)",
       "2024-03-10T23:00:00Z"},
      {"week",
       {},
       "2027-01-01T12:00:00Z",
       "2026-12-27T23:00:00Z",
       "Week 53 (28 Dec)",
       "2027-01-03T23:00:00Z"},
      {"week",
       {},
       "2022-01-01T12:00:00Z",
       "2021-12-26T23:00:00Z",
       "Week 52 (27 Dec)",
       "2022-01-02T23:00:00Z"},
      {"month",
       {},
       "2026-03-31T22:30:00Z",
       "2026-03-31T22:00:00Z",
       "Apr 2026",
       "2026-04-30T22:00:00Z"},
      {"month",
       {},
       "2026-03-15T00:00:00Z",
       "2026-02-28T23:00:00Z",
       "Mar 2026",
       "2026-03-31T22:00:00Z"},
      {"shift", abc(), "2024-03-05T13:30:00Z", "2024-03-05T13:00:00Z", "05 Mar \u00b7 B",
       "2024-03-05T21:00:00Z"},
      // 05:59 is still C, which began at 22:00 the day before and carries that day.
      {"shift", abc(), "2024-03-05T04:59:00Z", "2024-03-04T21:00:00Z", "04 Mar \u00b7 C",
       "2024-03-05T05:00:00Z"},
      {"shift", abc(), "2024-03-05T05:00:00Z", "2024-03-05T05:00:00Z", "05 Mar \u00b7 A",
       "2024-03-05T13:00:00Z"},
      // Shifts out of order and invalid ones: sorted, the bad one dropped.
      {"shift",
       {{"N", "22:00"}, {"bad", "25:00"}, {"D", "6:00"}},
       "2024-03-05T12:00:00Z",
       "2024-03-05T05:00:00Z",
       "05 Mar \u00b7 D",
       "2024-03-05T21:00:00Z"},
      // Only one valid shift: 24 h buckets from 07:30.
      {"shift",
       {{"X", "07:30"}, {"Y", "7.30"}},
       "2024-03-05T05:00:00Z",
       "2024-03-04T06:30:00Z",
       "04 Mar \u00b7 X",
       "2024-03-05T06:30:00Z"},
      // No valid shift: one "Day" shift from midnight.
      {"shift",
       {{"Y", "x"}},
       "2024-03-05T12:00:00Z",
       "2024-03-04T23:00:00Z",
       "05 Mar \u00b7 Day",
       "2024-03-05T23:00:00Z"},
      {"other",
       {},
       "2024-03-05T12:00:00Z",
       "2024-03-05T12:00:00Z",
       "2024-03-05T13:00:00+01:00",
       "2024-03-05T13:00:00Z"},
  };
  for (const auto& c : cases) {
    Bucketer b = NewBucketer(c.kind, berlin(), c.shifts);
    auto [s, label] = b.Start(At(c.t));
    EXPECT_EQ(core::FormatTime(s), c.start) << c.kind << " " << c.t;
    EXPECT_EQ(label, c.label) << c.kind << " " << c.t;
    // Next gets the start that Start returned, not the instant of the case, which lies somewhere
    // inside the bucket.
    EXPECT_EQ(core::FormatTime(b.Next(s)), c.next) << c.kind << " " << c.t;
  }
}

// A local day is not always 24 hours, so Next has to find the following local midnight. Adding a
// fixed day would put the start an hour off after 27 October (25 hours) and after 31 March (23
// hours).
TEST(Buckets, DaylightSavingChanges) {
  auto day = NewBucketer("day", berlin(), {});
  for (auto [t, len] :
       {std::pair{"2024-10-27T12:00:00Z", hours(25)}, std::pair{"2024-03-31T12:00:00Z", hours(23)},
        std::pair{"2024-03-30T12:00:00Z", hours(24)}}) {
    auto s = day.Start(At(t)).first;
    EXPECT_EQ(day.Next(s) - s, len) << t;
  }

  // Hour buckets over both changes: each one hour long, moving forward; the repeated
  // 02:00 gives two buckets with the same label.
  auto hour = NewBucketer("hour", berlin(), {});
  std::vector<std::string> labels;
  // 23:30Z is 01:30 in summer time, so the walk starts at 23:00Z. The buckets at 00:00Z and 01:00Z
  // both read 02:00, the first in summer time and the second in winter time.
  WallTime s = hour.Start(At("2024-10-26T23:30:00Z")).first;
  for (int i = 0; i < 4; ++i) {
    // Asking for the label at a bucket's own start also checks that a start belongs to the bucket
    // it opens and not to the one before.
    labels.push_back(hour.Start(s).second);
    const WallTime n = hour.Next(s);
    EXPECT_EQ(n - s, hours(1));
    s = n;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"27 Oct 01:00", "27 Oct 02:00", "27 Oct 02:00",
                                              "27 Oct 03:00"}));
  labels.clear();
  // Here the walk starts at local midnight. The bucket at 00:00Z reads 01:00 and the one at 01:00Z
  // already reads 03:00, as 02:00 does not exist that night.
  s = hour.Start(At("2024-03-30T23:30:00Z")).first;
  for (int i = 0; i < 3; ++i) {
    labels.push_back(hour.Start(s).second);
    const WallTime n = hour.Next(s);
    EXPECT_EQ(n - s, hours(1));
    s = n;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"31 Mar 00:00", "31 Mar 01:00", "31 Mar 03:00"}));

  // Every kind, with a shift starting inside the skipped and the repeated hour: every
  // instant lies in [Start, Next) and Next moves forward.
  const std::vector<ShiftDef> odd = {{"N", "02:30"}, {"D", "14:00"}};
  for (const char* kind : {"hour", "shift", "day", "week", "month"}) {
    auto b = NewBucketer(kind, berlin(), odd);
    // Both walks begin on the Friday before a change, which comes on Sunday at 01:00Z, 49 hours
    // in. The 96 hours therefore cover whole days on either side of it.
    for (const char* from : {"2024-03-29T00:00:00Z", "2024-10-25T00:00:00Z"}) {
      for (WallTime t = At(from), end = t + hours(96); t < end; t += std::chrono::minutes(10)) {
        auto st = b.Start(t).first;
        auto nx = b.Next(st);
        // An ASSERT ends the test at the first bad instant; each walk checks 576 of them, and one
        // wrong boundary could fail a long run.
        ASSERT_LE(st, t) << kind << " " << core::FormatTime(t);
        ASSERT_GT(nx, t) << kind << " " << core::FormatTime(t);
      }
    }
  }
}

// Kinds match exactly, including case. NewBucketer still accepts an unknown kind, so this check is
// how a caller can tell them apart.
TEST(Buckets, ValidKinds) {
  for (const char* k : {"hour", "shift", "day", "week", "month"}) EXPECT_TRUE(ValidBucket(k));
  for (const char* k : {"", "Hour", "year", "minute"}) EXPECT_FALSE(ValidBucket(k));
}

// A point without a summary stands for one logged sample.
Point raw(WallTime t, double v) { return Point{t, v, std::nullopt}; }
// A roll-up point carries the hour's average as its value next to the full summary, the same shape
// Load builds from a stored hour.
Point rollup(WallTime t, Summary s) { return Point{t, s.Avg, s}; }

TEST(Compute, BucketsWalk) {
  auto hour = NewBucketer("hour", berlin(), {});
  const WallTime from = At("2024-01-01T00:00:00Z");
  // 3000 hour buckets are more than Compute returns. It stops at kMaxBuckets without an error, and
  // the last bucket ends 2001 hours after the start, well before `to`.
  const WallTime to = from + hours(3000);
  auto r = Compute({}, hour, "avg", {}, from, to);
  ASSERT_EQ(r.size(), kMaxBuckets);
  EXPECT_LT(r.back().end, to);
  EXPECT_EQ(r.back().end, from + hours(2001));
  EXPECT_EQ(r[0].label, "01 Jan 01:00");

  // The first bucket starts before `from` when the kind says so.
  auto day = NewBucketer("day", berlin(), {});
  // A 24-hour range starting at 08:00 local time touches two local days, so two buckets come back,
  // and the first reaches back to local midnight.
  r = Compute({}, day, "count", {}, At("2024-03-05T07:00:00Z"), At("2024-03-06T07:00:00Z"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(core::FormatTime(r[0].start), "2024-03-04T23:00:00Z");
  EXPECT_EQ(r[0].value, 0.0);  // count of an empty bucket is 0
  EXPECT_EQ(r[0].n, 0);

  // Unlike a count, an average over no points has no value; zero would look like a measurement.
  r = Compute({}, day, "avg", {}, At("2024-03-05T07:00:00Z"), At("2024-03-06T07:00:00Z"));
  EXPECT_FALSE(r[0].value);

  // A fixed span: one bucket with an empty label; none when it is empty.
  span sp(At("2024-03-05T07:00:00Z"), At("2024-03-05T19:00:00Z"));
  r = Compute({}, sp, "count", {}, At("2024-03-05T07:00:00Z"), At("2024-03-05T19:00:00Z"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].label, "");
  EXPECT_EQ(r[0].end, At("2024-03-05T19:00:00Z"));
  // With from equal to to there is no bucket, so Total gives nothing even though a point lies
  // exactly at that instant.
  EXPECT_FALSE(Total({raw(At("2024-03-05T08:00:00Z"), 1)}, "count", {}, At("2024-03-05T08:00:00Z"),
                     At("2024-03-05T08:00:00Z")));
}

// Delta adds up rises from the previous sample, also across bucket borders. A fall to a positive
// value is a restart and counts from zero: 100, 105, 3 gives 5 + 3 = 8. A fall to zero or below
// adds nothing but becomes the new base: 10, 0, -3, 4 gives 4 - (-3) = 7.
TEST(Compute, Functions) {
  const WallTime h8 = At("2024-03-05T08:00:00Z");
  // Minutes are counted from 08:00, where the computed range begins; a negative one puts a point
  // before the range, where it can only seed a delta.
  auto at = [&](int minute) { return h8 + std::chrono::minutes(minute); };
  struct Case {
    const char* what;
    std::vector<Point> points;
    std::string fn;
    // The longest time one point's value is held. Zero sets no limit; with 30 seconds a value of 4
    // adds 4 * 30 / 3600, although the next point comes ten minutes later.
    core::Duration gap;
    std::vector<std::optional<double>> want;  // per hour bucket from 08:00
    // Samples per bucket: a roll-up adds its own sample count, and a point without a value adds
    // none.
    std::vector<int64_t> n;
  };
  // Summary braces read count, average, minimum, maximum, last, covered span, first and rise.
  // Averages are weighted by count: ten samples averaging 5 and one sample of 1 give 51 / 11. A
  // roll-up with a first sample joins on to the one before it: from 90 to a first of 100 is 10,
  // plus a rise of 80 inside the hour. In an integral it holds until the next point: 6 for half an
  // hour, then 2 for half an hour, gives 4.
  const std::vector<Case> cases = {
      {"avg of a roll-up hour and a raw value",
       {rollup(at(0), {10, 5, 1, 9, 4}), raw(at(30), 1)},
       "avg",
       {},
       {51.0 / 11},
       {11}},
      {"sum, min and max with a roll-up",
       {raw(at(1), 20), rollup(at(2), {10, 5, 1, 9, 4})},
       "min",
       {},
       {1},
       {11}},
      {"max", {raw(at(1), 20), rollup(at(2), {10, 5, 1, 9, 4})}, "max", {}, {20}, {11}},
      {"last is the latest sample", {raw(at(1), 3), raw(at(50), 7)}, "last", {}, {7}, {2}},
      {"sum", {raw(at(1), 3), raw(at(50), 7), raw(at(60), 1)}, "sum", {}, {10, 1}, {2, 1}},
      {"delta across buckets",
       {raw(at(0), 100), raw(at(10), 105), raw(at(60), 2), raw(at(70), 7)},
       "delta",
       {},
       {5, 7},
       {2, 2}},
      {"delta seeded before the range",
       {raw(at(-5), 90), raw(at(0), 100), raw(at(10), 105)},
       "delta",
       {},
       {15},
       {2}},
      {"delta seeded by a roll-up hour before the range",
       {rollup(at(-60), {4, 50, 0, 90, 90}), raw(at(10), 100)},
       "delta",
       {},
       {10},
       {1}},
      {"delta of a roll-up hour with nothing before it is what it rose by",
       {rollup(at(0), {3, 400, 228, 638, 638, {}, 228, 410}), raw(at(70), 700)},
       "delta",
       {},
       {410, 62},
       {3, 1}},
      {"delta of a roll-up hour whose counter restarted inside it",
       {rollup(at(-60), {1, 90, 90, 90, 90}), rollup(at(0), {4, 71, 5, 150, 30, {}, 100, 80})},
       "delta",
       {},
       {10 + 80},
       {4}},
      {"delta of an older roll-up hour without its first sample counts against its last",
       {rollup(at(-60), {1, 90, 90, 90, 90}), rollup(at(0), {4, 71, 5, 150, 130})},
       "delta",
       {},
       {40},
       {4}},
      {"delta ignores a fall to zero or below",
       {raw(at(0), 10), raw(at(10), 0), raw(at(20), -3), raw(at(30), 4)},
       "delta",
       {},
       {7},
       {4}},
      {"delta counts a restart from zero",
       {raw(at(0), 100), raw(at(10), 105), raw(at(20), 3)},
       "delta",
       {},
       {8},
       {3}},
      {"runtime of a flag", {raw(at(0), 1), raw(at(30), 0)}, "runtime", {}, {0.5}, {2}},
      {"runtime counts only to the bucket's end",
       {raw(at(50), 1), raw(at(70), 1)},
       "runtime",
       {},
       {10.0 / 60, 50.0 / 60},
       {1, 1}},
      {"integral with a max gap",
       {raw(at(0), 4), raw(at(10), 0)},
       "integral",
       seconds(30),
       {4 * 30.0 / 3600},
       {2}},
      {"a point without a value still ends the one before",
       {raw(at(0), 6), Point{at(20), std::nullopt, std::nullopt}},
       "integral",
       {},
       {2},
       {1}},
      {"integral of a roll-up hour, ended by the next point",
       {rollup(at(0), {10, 6, 0, 9, 3}), raw(at(30), 2)},
       "integral",
       {},
       {3 + 2 * 0.5},
       {11}},
      {"runtime of a roll-up flag hour is its share",
       {rollup(at(0), {10, 0.25, 0, 1, 0})},
       "runtime",
       {},
       {0.25},
       {10}},
      {"a roll-up hour whose samples cover a minute counts that minute, not the hour",
       {rollup(at(0), {30, 0.5, 0, 1, 1, std::chrono::minutes(1)}), raw(at(60), 1)},
       "runtime",
       {},
       {0.5 / 60, 1},
       {30, 1}},
      {"integral of a partly covered roll-up hour",
       {rollup(at(0), {10, 6, 0, 9, 3, std::chrono::minutes(10)})},
       "integral",
       {},
       {1},
       {10}},
      {"runtime of a roll-up of another signal",
       {rollup(at(0), {10, 7, 3, 9, 8})},
       "runtime",
       {},
       {1},
       {10}},
      {"count", {raw(at(0), 1), raw(at(59), 2)}, "count", {}, {2, 0}, {2, 0}},
      {"an unknown function gives n without a value",
       {raw(at(0), 1)},
       "median",
       {},
       {std::nullopt},
       {1}},
      {"a point at a bucket's end belongs to the next",
       {raw(at(60), 5)},
       "sum",
       {},
       {std::nullopt, 5},
       {0, 1}},
  };
  auto hour = NewBucketer("hour", berlin(), {});
  for (const auto& c : cases) {
    // The length of want sets the range: two expected values mean 08:00 to 10:00.
    const WallTime to = h8 + hours(c.want.size());
    auto r = Compute(c.points, hour, c.fn, c.gap, h8, to);
    // The sizes must match before the loop indexes c.want and c.n by r's positions.
    ASSERT_EQ(r.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].n, c.n[i]) << c.what << " bucket " << i;
      // This has to stop the test on a mismatch, since the comparison below dereferences both
      // optionals.
      ASSERT_EQ(r[i].value.has_value(), c.want[i].has_value()) << c.what << " bucket " << i;
      if (c.want[i]) {
        EXPECT_NEAR(*r[i].value, *c.want[i], 1e-12) << c.what << " bucket " << i;
      }
    }
  }
  // Points past the last bucket are ignored.
  EXPECT_EQ(Total({raw(h8, 1), raw(h8 + hours(2), 100)}, "sum", {}, h8, h8 + hours(1)), 1.0);
}

TEST(Compute, UnitsAndJSON) {
  // An integral multiplies the unit by hours but stays without one when the signal has none; a
  // runtime is in hours whatever the signal's unit.
  for (auto [fn, unit, want] :
       {std::tuple{"avg", "kW", "kW"}, std::tuple{"count", "kW", ""},
        std::tuple{"integral", "kW", "kW\u00b7h"}, std::tuple{"integral", "", ""},
        std::tuple{"runtime", "kW", "h"}, std::tuple{"delta", "", ""}}) {
    EXPECT_EQ(UnitFor(fn, unit), want) << fn;
  }
  for (const char* fn :
       {"avg", "min", "max", "sum", "delta", "integral", "runtime", "count", "last"})
    EXPECT_TRUE(ValidFn(fn));
  EXPECT_FALSE(ValidFn("AVG"));

  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  WriteJSON(w, Result{At("2024-03-05T08:00:00Z"), At("2024-03-05T09:00:00Z"), "x", 1.5, 3});
  // A result without a value keeps its key and writes null, so readers find the same fields in
  // each object.
  WriteJSON(w, Result{At("2024-03-05T09:00:00Z"), At("2024-03-05T10:00:00Z"), "y", {}, 0});
  w.EndArray();
  EXPECT_EQ(
      out,
      R"([{"start":"2024-03-05T08:00:00Z","end":"2024-03-05T09:00:00Z","label":"x","value":1.5,"n":3},)"
      R"({"start":"2024-03-05T09:00:00Z","end":"2024-03-05T10:00:00Z","label":"y","value":null,"n":0}])");
}

}  // namespace
}  // namespace kel::aggregate
