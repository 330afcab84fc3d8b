// The configuration checks, the figures and their combination, periods, planned time,
// stops and their reasons.
#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/oee/config.hpp"
#include "internal/oee/periods.hpp"

namespace kel::oee {
namespace {

using namespace std::chrono_literals;

using kel::testing::At;

// Every check in the file starts from this configuration, which must itself pass Validate: a case
// then fails for the one thing its edit changed. No reject tag is set, which the "good without
// rejects" case relies on.
Config good() {
  Config c;
  c.MachineID = 1;
  c.RunningTagID = 2;
  c.CountTagID = 3;
  c.IdealPerHour = 100;
  c.MinStopMinutes = 5;
  return c;
}

TEST(Config, Validate) {
  // Names are matched with their case: "Night" is known here, yet the "night" case expects to be
  // refused.
  const std::vector<std::string> shifts = {"Morning", "Night"};
  struct tc {
    std::string what;
    std::function<void(Config&)> edit;
    std::string field, message;
  };
  // The text limit counts bytes, not letters: 41 times a two-byte letter is 41 characters but 82
  // bytes, so the last case expects a refusal although the text looks short.
  std::string twoByte;
  for (int i = 0; i < 41; ++i) twoByte += "é";
  const std::vector<tc> cases = {
      {"valid", [](Config&) {}, "", ""},
      {"running", [](Config& c) { c.RunningTagID = 0; }, "runningTagId",
       "Choose the tag that is on while the machine runs"},
      {"count", [](Config& c) { c.CountTagID = -1; }, "countTagId",
       "Choose the counter of parts made"},
      {"ideal 1e7", [](Config& c) { c.IdealPerHour = 10'000'000; }, "", ""},
      {"ideal 1e7+1", [](Config& c) { c.IdealPerHour = 10'000'001; }, "idealPerHour",
       "Enter the parts per hour at full speed (or the ideal cycle time)"},
      {"ideal 0", [](Config& c) { c.IdealPerHour = 0; }, "idealPerHour",
       "Enter the parts per hour at full speed (or the ideal cycle time)"},
      {"stop -1", [](Config& c) { c.MinStopMinutes = -1; }, "minStopMinutes",
       "Enter 0 to 1440 minutes"},
      {"stop 1441", [](Config& c) { c.MinStopMinutes = 1441; }, "minStopMinutes",
       "Enter 0 to 1440 minutes"},
      {"stop 1440", [](Config& c) { c.MinStopMinutes = 1440; }, "", ""},
      {"reason tag -1", [](Config& c) { c.ReasonTagID = -1; }, "rejectTagId",
       "Choose a tag or none"},
      {"good without rejects", [](Config& c) { c.CountIsGood = true; }, "rejectTagId",
       "A counter of good parts needs the reject counter too, to know the parts made"},
      {"good with rejects",
       [](Config& c) {
         // Same flag as the case before; the reject counter alone turns the refusal into a pass.
         c.CountIsGood = true;
         c.RejectTagID = 4;
       },
       "", ""},
      {"501 codes",
       [](Config& c) {
         c.ReasonCodes.emplace();
         // With the entry added after the loop the map holds 502 codes, one of them blank.
         // Expecting the message about the number pins the order of the checks: the size comes
         // before the single entries.
         for (int i = 0; i < 501; ++i) (*c.ReasonCodes)[std::to_string(i)] = " ";
         (*c.ReasonCodes)[" "] = "blank";
       },
       "reasonCodes", "At most 500 reason codes"},
      {"night", [](Config& c) { c.PlannedShifts = {"night"}; }, "plannedShifts",
       "Unknown shift night"},
      {"blank code",
       [](Config& c) {
         // Two spaces are not empty but must count as blank, so the length alone does not decide.
         c.ReasonCodes = {{{"  ", "x"}}};
       },
       "reasonCodes", "Each reason needs a code of 1 to 20 characters and a text of up to 80"},
      {"21 byte code",
       [](Config& c) {
         c.ReasonCodes = {{{std::string(21, '1'), "x"}}};
       },
       "reasonCodes", "Each reason needs a code of 1 to 20 characters and a text of up to 80"},
      {"20 and 80",
       [](Config& c) {
         // Both limits are inclusive: 20 bytes of code and 80 bytes of text still pass, while the
         // 21 and 82 byte cases fail.
         c.ReasonCodes = {{{std::string(20, '1'), std::string(80, 'x')}}};
       },
       "", ""},
      {"82 byte text",
       [&](Config& c) {
         c.ReasonCodes = {{{"7", twoByte}}};
       },
       "reasonCodes", "Each reason needs a code of 1 to 20 characters and a text of up to 80"},
  };
  for (const tc& c : cases) {
    // A fresh copy for each case, so that no edit carries over into the next.
    Config cfg = good();
    c.edit(cfg);
    // Validate gives the field and the message of one finding; a pair of empty strings means
    // valid.
    auto [f, m] = cfg.Validate(shifts);
    EXPECT_EQ(f, c.field) << c.what;
    EXPECT_EQ(m, c.message) << c.what;
  }
  // The first number may reach 100 but not pass it, the second may be 0 but not negative, and the
  // two may not be equal (50 and 50 is refused).
  for (auto [g, f, ok] : std::vector<std::tuple<double, double, bool>>{
           {100, 0, true}, {100.5, 0, false}, {50, 50, false}, {0, 0, false}, {85, -1, false}})
    EXPECT_EQ((Settings{g, f}.Validate().first.empty()), ok) << g << " " << f;
}

TEST(Figures, ValuesAndBuckets) {
  Inputs in{1, 2, 3, false, 100};
  // 6 of 8 planned hours give 75 %. Full speed would make 6 * 100 = 600 parts, so 540 are 90 %.
  // 540 - 27 = 513 good parts are 95 %, and 0.75 * 0.90 * 0.95 = 64.125 %.
  Bucket b = newBucket({}, {}, "", 6, 8, 540, 27, in);
  EXPECT_DOUBLE_EQ(*b.R.Availability, 75);
  EXPECT_DOUBLE_EQ(*b.R.Performance, 90);
  EXPECT_DOUBLE_EQ(*b.R.Quality, 95);
  EXPECT_DOUBLE_EQ(*b.R.OEE, 64.125);
  EXPECT_EQ(b.Good, 513);
  // Without a reject tag quality counts as 100 %, so OEE is 75 % * 90 % = 67.5 %, and Rejects
  // stays empty instead of 0.
  in.RejectTagID = 0;
  b = newBucket({}, {}, "", 6, 8, 540, std::nullopt, in);
  EXPECT_DOUBLE_EQ(*b.R.Quality, 100);
  EXPECT_DOUBLE_EQ(*b.R.OEE, 67.5);
  EXPECT_FALSE(b.Rejects);
  in = Inputs{1, 2, 3, true, 100};
  // The counter holds good parts here, so parts made are 90 + 10 = 100 and quality is 90 %.
  b = newBucket({}, {}, "", 1, 1, 90, 10, in);
  EXPECT_EQ(b.Parts, 100);
  EXPECT_DOUBLE_EQ(*b.R.Quality, 90);
  // A machine that never ran has an availability of 0, but performance would divide by 0 run
  // hours. It stays empty and takes OEE with it, whereas quality still has a value.
  b = newBucket({}, {}, "", 0, 8, 5, 0, Inputs{1, 2, 0, false, 100});
  EXPECT_EQ(b.R.Availability, 0);
  EXPECT_FALSE(b.R.Performance);
  EXPECT_FALSE(b.R.OEE);
  EXPECT_TRUE(b.R.Quality);
  // 9 rejects of 5 parts would give -80 %; quality stops at 0, and Good is left empty rather than
  // -4.
  b = newBucket({}, {}, "", 1, 1, 5, 9, Inputs{1, 2, 3, false, 5});
  EXPECT_EQ(b.R.Quality, 0);
  EXPECT_EQ(b.R.OEE, 0);
  EXPECT_FALSE(b.Good);
  // Availability has no upper limit: 3 hours run in 2 planned hours are 150 %.
  b = newBucket({}, {}, "", 3, 2, std::nullopt, std::nullopt, Inputs{1, 2, 0, false, 5});
  EXPECT_EQ(b.R.Availability, 150);
  // With no planned hours there is nothing to divide by, so availability is empty while the run
  // hours are kept.
  b = newBucket({}, {}, "", 3, 0, 5, std::nullopt, Inputs{1, 2, 0, false, 5});
  EXPECT_FALSE(b.R.Availability);
  EXPECT_EQ(b.RunHours, 3);

  // Combining: A 8/6/100/540 and B 8/4/50/150.
  Bucket a = newBucket({}, {}, "x", 6, 8, 540, std::nullopt, Inputs{1, 2, 0, false, 100});
  Bucket c = newBucket({}, {}, "x", 4, 8, 150, std::nullopt, Inputs{1, 2, 0, false, 50});
  // Figures are worked out again from the sums, not averaged. The ideal rate is weighted by run
  // hours: (6 * 100 + 4 * 50) / 10 = 80. Availability is 10 / 16 = 62.5 %, performance 690 / 800 =
  // 86.25 %, and OEE their product.
  Bucket both = Combine({a, c});
  EXPECT_EQ(both.PlannedHours, 16);
  EXPECT_EQ(both.RunHours, 10);
  EXPECT_DOUBLE_EQ(both.Ideal, 80);
  EXPECT_DOUBLE_EQ(*both.R.Availability, 62.5);
  EXPECT_DOUBLE_EQ(*both.R.Performance, 86.25);
  EXPECT_DOUBLE_EQ(*both.R.OEE, 53.90625);
  // A bucket without run hours must not add its planned hours, or the sum would be 16 and
  // availability would drop for lack of data. Alone, it gives a result without run hours.
  Bucket idle = newBucket({}, {}, "x", std::nullopt, 8, std::nullopt, std::nullopt, Inputs{});
  EXPECT_EQ(Combine({idle, a}).PlannedHours, 8);
  EXPECT_FALSE(Combine({idle}).RunHours);
  // One bucket has rejects but no part count, the other has both. The sums take what is there: 5
  // parts and 10 rejects. Unlike newBucket, Combine keeps the negative Good of -5, while quality
  // still stops at 0.
  Bucket r10 = newBucket({}, {}, "x", 1, 1, std::nullopt, 10, Inputs{1, 2, 3, false, 5});
  Bucket p5 = newBucket({}, {}, "x", 1, 1, 5, 0, Inputs{1, 2, 3, false, 5});
  Bucket mix = Combine({r10, p5});
  EXPECT_EQ(mix.Parts, 5);
  EXPECT_EQ(mix.Rejects, 10);
  EXPECT_EQ(mix.Good, -5);
  EXPECT_EQ(mix.R.Quality, 0);
  EXPECT_FALSE(Combine({}).RunHours);
}

// L adds a fixed offset of one hour, so the dates given to it must lie before summer time starts
// on 29 March 2026.
class Periods : public ::testing::Test {
 protected:
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  const std::vector<aggregate::ShiftDef> shifts = {
      {"Morning", "06:00"}, {"Evening", "14:00"}, {"Night", "22:00"}};
  // Local Berlin time in March 2026 is UTC+1.
  WallTime L(std::string_view s) { return At(std::string(s) + "+01:00"); }
};

TEST_F(Periods, ShiftsDaysAndPlannedTime) {
  // 03:00 falls into the night shift that began the evening before, and the label carries the date
  // of that start.
  Period p = ShiftAt(L("2026-03-05T03:00:00"), berlin, shifts);
  EXPECT_EQ(p.Kind, "shift");
  EXPECT_EQ(p.Start, L("2026-03-04T22:00:00"));
  EXPECT_EQ(p.End, L("2026-03-05T06:00:00"));
  EXPECT_EQ(p.Label, "Shift 04 Mar · Night");
  EXPECT_EQ(p.Shift, "Night");
  // The production day begins with the earliest shift at 06:00, so 03:00 on Thursday still belongs
  // to Wednesday.
  p = DayAt(L("2026-03-05T03:00:00"), berlin, shifts);
  EXPECT_EQ(p.Start, L("2026-03-04T06:00:00"));
  EXPECT_EQ(p.End, L("2026-03-05T06:00:00"));
  EXPECT_EQ(p.Label, "Day Wed 04 Mar");
  p = DayAt(L("2026-03-05T07:00:00"), berlin, shifts);
  EXPECT_EQ(p.Label, "Day Thu 05 Mar");
  // Without shifts the day begins at local midnight.
  p = DayAt(L("2026-03-05T07:00:00"), berlin, {});
  EXPECT_EQ(p.Start, L("2026-03-05T00:00:00"));
  // Newest first, beginning with the shift that is still running at 10:00.
  auto recent = RecentShifts(L("2026-03-05T10:00:00"), berlin, shifts, 3);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].Label, "Shift 05 Mar · Morning");
  EXPECT_EQ(recent[1].Label, "Shift 04 Mar · Night");
  EXPECT_EQ(recent[2].Label, "Shift 04 Mar · Evening");
  EXPECT_TRUE(RecentShifts(L("2026-03-05T10:00:00"), berlin, shifts, 0).empty());

  const WallTime d0 = L("2026-03-05T00:00:00"), d1 = L("2026-03-06T00:00:00");
  // The last argument pair is the window, 5 March from midnight to midnight. The morning shift
  // gives 8 hours in full, 4 when now is 10:00, and 0 when now lies before the window. The
  // lower-case "night" matches no shift.
  EXPECT_DOUBLE_EQ(PlannedShifts(L("2026-03-07T00:00:00"), berlin, shifts, {"Morning"})(d0, d1), 8);
  EXPECT_DOUBLE_EQ(PlannedShifts(L("2026-03-05T10:00:00"), berlin, shifts, {"Morning"})(d0, d1), 4);
  EXPECT_DOUBLE_EQ(PlannedShifts(L("2026-03-01T10:00:00"), berlin, shifts, {"Morning"})(d0, d1), 0);
  EXPECT_DOUBLE_EQ(PlannedShifts(L("2026-03-07T00:00:00"), berlin, shifts, {"night"})(d0, d1), 0);
  EXPECT_DOUBLE_EQ(
      Elapsed(L("2026-03-05T12:00:00"))(L("2026-03-05T06:00:00"), L("2026-03-05T14:00:00")), 6);
}

// The third field stays empty, so Stops judges these points by their plain value and not by
// aggregate statistics.
std::vector<aggregate::Point> pts(const std::vector<std::pair<std::string, double>>& v) {
  std::vector<aggregate::Point> out;
  for (const auto& [t, x] : v) out.push_back(aggregate::Point{At(t), x, std::nullopt});
  return out;
}

TEST_F(Periods, StopsAndReasons) {
  const WallTime from = At("2026-03-05T09:00:00Z"), to = At("2026-03-05T11:00:00Z");
  auto s =
      Stops(pts({{"2026-03-05T10:00:00Z", 0}, {"2026-03-05T10:03:00Z", 1}}), from, to, 0s, 5min);
  EXPECT_TRUE(s.empty());
  // A gap limit of 0 turns the gap rule off, so the stop lasts until the machine runs again 20
  // minutes later; the 3 minutes above fall short of the 5 minute minimum.
  s = Stops(pts({{"2026-03-05T10:00:00Z", 0}, {"2026-03-05T10:20:00Z", 1}}), from, to, 0s, 5min);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Minutes, 20);
  EXPECT_FALSE(s[0].Ongoing);
  // Still off at the end of the window: the stop is cut at 11:00 and marked ongoing. The minimum
  // applies there too, so the one from 10:57 is dropped.
  s = Stops(pts({{"2026-03-05T10:50:00Z", 0}}), from, to, 0s, 5min);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].Ongoing);
  EXPECT_EQ(s[0].End, to);
  EXPECT_TRUE(Stops(pts({{"2026-03-05T10:57:00Z", 0}}), from, to, 0s, 5min).empty());
  // Logging every 10 s pauses 10:05:00 to 10:30:00 while off.
  std::vector<aggregate::Point> gap;
  for (WallTime t = At("2026-03-05T10:00:00Z"); t <= At("2026-03-05T10:05:00Z"); t += 10s)
    gap.push_back(aggregate::Point{t, 0.0, std::nullopt});
  for (WallTime t = At("2026-03-05T10:30:00Z"); t <= At("2026-03-05T10:40:00Z"); t += 10s)
    gap.push_back(aggregate::Point{t, 0.0, std::nullopt});
  gap.push_back(aggregate::Point{At("2026-03-05T10:41:00Z"), 1.0, std::nullopt});
  // The first stop ends 30 s after its last reading, at 10:05:30, and its 5.5 minutes pass the
  // minimum. The second ends at 10:40:30, because the running reading at 10:41:00 also comes more
  // than 30 s after the last one.
  s = Stops(gap, from, to, 30s, 5min);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].End, At("2026-03-05T10:05:30Z"));
  EXPECT_EQ(s[1].Start, At("2026-03-05T10:30:00Z"));

  const std::map<std::string, std::string> texts = {{"7", "Material shortage"}, {"9", ""}};
  // In turn: a code entered during the stop wins over the 0 before it; a code set before the stop
  // survives a 0 during it; zeros alone give no code.
  for (auto [reasons, code] :
       std::vector<std::pair<std::vector<std::pair<std::string, double>>, std::optional<double>>>{
           {{{"2026-03-05T09:50:00Z", 0}, {"2026-03-05T10:02:00Z", 7}}, 7},
           {{{"2026-03-05T09:50:00Z", 3}, {"2026-03-05T10:02:00Z", 0}}, 3},
           {{{"2026-03-05T09:50:00Z", 0}, {"2026-03-05T10:02:00Z", 0}}, std::nullopt}}) {
    std::vector<Stop> one = {
        Stop{At("2026-03-05T10:00:00Z"), At("2026-03-05T10:20:00Z"), 20, false, "", {}, "", 0}};
    AddReasons(one, pts(reasons), texts);
    EXPECT_EQ(one[0].Code, code);
  }
  EXPECT_EQ(ReasonText(texts, 7), "Material shortage");
  EXPECT_EQ(ReasonText(texts, 8), "Code 8");
  EXPECT_EQ(ReasonText(texts, 2.5), "Code 2.5");
  // An empty text counts as no text.
  EXPECT_EQ(ReasonText(texts, 9), "Code 9");
  // Large codes are written out in digits, never with an exponent.
  EXPECT_EQ(ReasonText(texts, 1e21), "Code 1000000000000000000000");
}

}  // namespace
}  // namespace kel::oee
