// The meter and tariff checks, the price of an hour, the named periods and the totals.
#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/energy/energy.hpp"
#include "internal/energy/summary.hpp"

namespace kel::energy {
namespace {

using namespace std::chrono_literals;

using kel::testing::At;

// Passes Validate as it stands, so a case that edits one field can blame the expected problem on
// that edit alone. ID stays 0, and the part-tag case relies on TagID being 5.
Meter good() {
  Meter m;
  m.Name = "Main";
  m.TagID = 5;
  m.Utility = "electricity";
  m.Method = "counter";
  m.Factor = 1;
  m.Unit = "kWh";
  return m;
}

// Each edit goes through Normalize before Validate, so the table shows what is still refused after
// the repairs. An empty field and message mean the meter must pass.
TEST(Meter, NormalizeThenValidate) {
  // Each of these letters takes two bytes in UTF-8, so 60 of them are 120 bytes. The name must
  // still pass, which holds only if the limit counts code points and not bytes.
  std::string cyr;
  for (int i = 0; i < 60; ++i) cyr += "Ж";
  struct tc {
    std::string what;
    std::function<void(Meter&)> edit;
    std::string field, message;
  };
  const std::vector<tc> cases = {
      {"valid", [](Meter&) {}, "", ""},
      {"60 Cyrillic letters", [&](Meter& m) { m.Name = cyr; }, "", ""},
      {"61 Cyrillic letters", [&](Meter& m) { m.Name = cyr + "Ж"; }, "name",
       "Give the meter a name of up to 60 characters"},
      {"blank name", [](Meter& m) { m.Name = "  "; }, "name",
       "Give the meter a name of up to 60 characters"},
      {"no tag", [](Meter& m) { m.TagID = 0; }, "tagId", "Choose the tag the meter reads"},
      {"utility", [](Meter& m) { m.Utility = "Water"; }, "utility",
       "Choose electricity, water, compressed air, steam, gas or other"},
      {"other without unit",
       [](Meter& m) {
         // The unit has to be blanked with this utility: a blank unit under electricity is filled
         // in as kWh, while "other" gets no default and reaches Validate empty.
         m.Utility = "other";
         m.Unit = "";
       },
       "unit", "Give the unit, e.g. kWh or m³ (up to 20 characters)"},
      {"method", [](Meter& m) { m.Method = "sum"; }, "method",
       "Read the tag as a cumulative counter or as a rate over time"},
      {"factor -1", [](Meter& m) { m.Factor = -1; }, "factor",
       "The factor must be a number above 0 (1 when the tag is already in the meter's unit)"},
      {"factor NaN", [](Meter& m) { m.Factor = std::nan(""); }, "factor",
       "The factor must be a number above 0 (1 when the tag is already in the meter's unit)"},
      {"area", [](Meter& m) { m.Area = std::string(61, 'a'); }, "area", "Up to 60 characters"},
      {"description", [](Meter& m) { m.Description = std::string(241, 'a'); }, "description",
       "Up to 240 characters"},
      {"own parent",
       [](Meter& m) {
         // The ID must be set too, because the check compares it with ParentID and good() leaves
         // it 0.
         m.ID = 3;
         m.ParentID = 3;
       },
       "parentId", "A meter cannot be its own main meter"},
      {"part tag is the tag", [](Meter& m) { m.PartTagID = 5; }, "partTagId",
       "The part counter must be another tag than the meter's"},
      {"negative target", [](Meter& m) { m.DailyTarget = -1; }, "dailyTarget",
       "The daily target must be above 0, or empty for none"},
  };
  for (const tc& c : cases) {
    // A fresh meter for every case keeps one edit from leaking into the next.
    Meter m = good();
    c.edit(m);
    m.Normalize();
    auto [f, msg] = m.Validate();
    EXPECT_EQ(f, c.field) << c.what;
    EXPECT_EQ(msg, c.message) << c.what;
  }
  // The values Normalize repairs where Validate would otherwise see them: a blank unit becomes the
  // utility's kWh, factor 0 becomes 1, and a target of 0 becomes no target, with the alert ending
  // up off. Factor -1 and target -1 in the table are left alone and refused.
  Meter m = good();
  m.Unit = " ";
  m.Factor = 0;
  m.DailyTarget = 0;
  m.Alert = true;
  m.Normalize();
  EXPECT_EQ(m.Unit, "kWh");
  EXPECT_EQ(m.Factor, 1);
  EXPECT_FALSE(m.DailyTarget);
  EXPECT_FALSE(m.Alert);
  EXPECT_EQ(m.Fn(), "delta");
  m.Method = "rate";
  EXPECT_EQ(m.Fn(), "integral");
}

// A problem in a band is reported under its zero-based index, and an overlap is charged to the
// later band of the two.
TEST(Tariff, BandRules) {
  auto band = [](std::string n, int f, int t, double p = 1) { return Band{n, f, t, p}; };
  struct tc {
    std::vector<Band> bands;
    std::string field, message;
  };
  // The end hour is exclusive, so Night 22-6 and Peak 18-22 only touch. Night covers 22, 23 and 0
  // to 5, so Early 5-8 clashes at its first hour, 05:00. Midnight as an end is written 24; 0 is
  // refused. The seven bands of the last case are each invalid as well, so expecting "bands" pins
  // the count check ahead of the checks on single bands.
  const std::vector<tc> cases = {
      {{band("Night", 22, 6), band("Peak", 18, 22)}, "", ""},
      {{band("Night", 22, 6), band("Early", 5, 8)},
       "bands[1].from",
       "Hour 05:00 is already in band Night"},
      {{band("All", 0, 24), band("Peak", 18, 22)},
       "bands[1].from",
       "Hour 18:00 is already in band All"},
      {{band("", 1, 2)}, "bands[0].name", "Name each band (e.g. Peak), up to 30 characters"},
      {{band(std::string(31, 'x'), 1, 2)},
       "bands[0].name",
       "Name each band (e.g. Peak), up to 30 characters"},
      {{band("A", 24, 2)}, "bands[0].from", "Start at an hour from 0 to 23"},
      {{band("A", 3, 3)}, "bands[0].to", "End at an hour from 1 to 24, not the start hour"},
      {{band("A", 3, 0)}, "bands[0].to", "End at an hour from 1 to 24, not the start hour"},
      {{band("A", 3, 4, -1)}, "bands[0].price", "The price must be 0 or more"},
      {std::vector<Band>(7, band("", 99, 99)), "bands", "At most 6 time-of-day bands"},
  };
  for (const tc& c : cases) {
    Tariff t{"electricity", 6, c.bands, {}};
    auto [f, msg] = t.Validate();
    EXPECT_EQ(f, c.field) << c.message;
    EXPECT_EQ(msg, c.message);
  }
  EXPECT_EQ((Tariff{"coal", 0, {}, {}}).Validate().second, "Unknown utility");
  EXPECT_EQ((Tariff{"gas", -0.5, {}, {}}).Validate().first, "price");
  EXPECT_EQ(band("x", 18, 22).hours(), (std::vector<int>{18, 19, 20, 21}));
  EXPECT_EQ(band("x", 22, 6).hours(), (std::vector<int>{22, 23, 0, 1, 2, 3, 4, 5}));
  // 24 mod 24 equals the start hour 0, yet the result must be the full day and not an empty list.
  EXPECT_EQ(band("x", 0, 24).hours().size(), 24u);
}

// The hour is taken in the given zone, not in UTC: 17:00Z is 18:00 in Berlin and opens Peak,
// 20:59Z is 21:59 and still inside, 21:00Z is 22:00 and back to the base price 6.
TEST(Tariff, PriceAtLocalHour) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  // The second band starts and ends at 5, which Validate refuses, but PriceAt is called here
  // without it. 04:30Z is 05:30 in Berlin and must still cost 6, not 100.
  Tariff t{"electricity", 6, {{"Peak", 18, 22, 9.5}, {"Never", 5, 5, 100}}, {}};
  // Berlin is UTC+1 in March before the change.
  for (auto [at, want] : std::vector<std::pair<std::string, double>>{{"2026-03-05T16:59:00Z", 6},
                                                                     {"2026-03-05T17:00:00Z", 9.5},
                                                                     {"2026-03-05T20:59:00Z", 9.5},
                                                                     {"2026-03-05T21:00:00Z", 6},
                                                                     {"2026-03-05T04:30:00Z", 6}})
    EXPECT_EQ(t.PriceAt(At(at), berlin), want) << at;
  // A utility missing from the list yields a tariff carrying its name and no bands, so callers
  // need no not-found case.
  EXPECT_EQ(TariffOf({t}, "water").Utility, "water");
  EXPECT_TRUE(TariffOf({t}, "water").Bands.empty());
}

TEST(Periods, ResolvePeriodInLocalTime) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  // A shift has only a start; it ends where the next begins. 10:00Z is 11:00 in Berlin, so Early
  // runs from 06:00 to 14:00 local, or 05:00Z to 13:00Z.
  const std::vector<aggregate::ShiftDef> shifts = {{"Early", "06:00"}, {"Late", "14:00"}};
  struct tc {
    std::string word, now, from, to, bucket, label;
  };
  // Local midnight is 23:00Z the evening before in winter time and 22:00Z in summer time, so March
  // starts at 23:00Z and ends at 22:00Z. The empty word means today.
  const std::vector<tc> cases = {
      {"", "2026-03-05T10:00:00Z", "2026-03-04T23:00:00Z", "2026-03-05T23:00:00Z", "hour",
       "Today, Thu 05 Mar"},
      {"yesterday", "2026-03-05T10:00:00Z", "2026-03-03T23:00:00Z", "2026-03-04T23:00:00Z", "hour",
       "Yesterday, Wed 04 Mar"},
      // The day after the spring change: yesterday had 23 hours.
      {"yesterday", "2026-03-30T10:00:00Z", "2026-03-28T23:00:00Z", "2026-03-29T22:00:00Z", "hour",
       "Yesterday, Sun 29 Mar"},
      {"shift", "2026-03-05T10:00:00Z", "2026-03-05T05:00:00Z", "2026-03-05T13:00:00Z", "hour",
       "Shift 05 Mar · Early"},
      {"month", "2026-03-05T10:00:00Z", "2026-02-28T23:00:00Z", "2026-03-31T22:00:00Z", "day",
       "Mar 2026"},
      {"lastmonth", "2026-03-05T10:00:00Z", "2026-01-31T23:00:00Z", "2026-02-28T23:00:00Z", "day",
       "Feb 2026"},
  };
  for (const tc& c : cases) {
    PeriodRange p = ResolvePeriod(c.word, At(c.now), berlin, shifts);
    ASSERT_TRUE(p.OK) << c.word;
    EXPECT_EQ(core::FormatTime(p.From), c.from) << c.word;
    EXPECT_EQ(core::FormatTime(p.To), c.to) << c.word;
    EXPECT_EQ(p.Bucket, c.bucket);
    EXPECT_EQ(p.Label, c.label);
  }
  EXPECT_FALSE(ResolvePeriod("week", At("2026-03-05T10:00:00Z"), berlin, shifts).OK);
  // Exactly 48 hours still gets hourly buckets; one second more switches to days.
  EXPECT_EQ(BucketFor(48h), "hour");
  EXPECT_EQ(BucketFor(48h + 1s), "day");
}

// Builds a meter's summary with a single series point that repeats its totals, so sums over the
// series can be checked against the same numbers.
MeterSummary ms(int64_t id, std::string utility, std::string unit, std::optional<double> use,
                double cost) {
  MeterSummary s;
  s.M.ID = id;
  s.M.Name = "m" + std::to_string(id);
  s.M.Utility = std::move(utility);
  s.M.Unit = std::move(unit);
  s.Consumption = use;
  // Without consumption the cost stays unset, whatever was passed; the point below follows the
  // same rule.
  if (use) s.Cost = cost;
  s.Series = {
      Point{At("2026-03-05T00:00:00Z"), "x", use, use ? std::optional(cost) : std::nullopt}};
  return s;
}

TEST(Totals, SubMetersGroupsAndMixedUnits) {
  Summary s;
  // 1 main, 2 under it (same utility), 3 water under 1 (counted on its own), 4 in MWh.
  s.Meters = {ms(1, "electricity", "kWh", 100, 10), ms(2, "electricity", "kWh", 30, 3),
              ms(3, "water", "m³", 5, 1), ms(4, "electricity", "MWh", 2, 20),
              ms(5, "gas", "m³", std::nullopt, 0)};
  // The index is a position while ParentID holds an ID: Meters[1] is meter 2, and its parent 1 is
  // Meters[0].
  s.Meters[1].M.ParentID = 1;
  s.Meters[2].M.ParentID = 1;
  // Main meter and sub-meter share machine 7, which sets up the double-counting check on Press
  // below.
  for (int i : {0, 1}) {
    s.Meters[i].M.MachineID = 7;
    s.Meters[i].M.MachineName = "Press";
  }
  s.Meters[3].M.MachineID = 8;
  s.Meters[3].M.MachineName = "Boiler";
  s.Meters[2].M.MachineID = 8;
  s.Meters[2].M.MachineName = "Boiler";
  // Derives the sub-meter sums, utilities, machines and total cost from Meters, so parents and
  // machines must be set before this call.
  s.finish();
  // Only meter 2 counts: meter 3 also hangs under meter 1 but measures water. A meter with no
  // sub-meters gets no value rather than 0.
  EXPECT_EQ(s.Meters[0].SubMeters, 30);
  EXPECT_FALSE(s.Meters[2].SubMeters);
  ASSERT_EQ(s.Utilities.size(), 2u);  // gas had no data
  EXPECT_EQ(s.Utilities[0].Utility, "electricity");
  // Meters 1 and 4; meter 2 is already contained in its main meter.
  EXPECT_EQ(s.Utilities[0].Meters, 2);
  EXPECT_EQ(s.Utilities[0].Unit, "");
  EXPECT_FALSE(s.Utilities[0].Consumption) << "kWh and MWh do not add";
  EXPECT_FALSE(s.Utilities[0].Series[0].Consumption);
  // Costs add even where units differ: 10 + 20, without the 3 of the sub-meter. Water's 1 then
  // brings the grand total to 31.
  EXPECT_EQ(s.Utilities[0].Cost, 30);
  EXPECT_EQ(s.Utilities[1].Utility, "water");
  EXPECT_EQ(s.Utilities[1].Consumption, 5);
  EXPECT_EQ(s.Cost, 31);
  // The sub-meter on the main meter's machine is not counted twice.
  ASSERT_EQ(s.Machines.size(), 3u);
  // Groups are per machine and utility, so Boiler appears for electricity and again for water. Its
  // electricity cost of 20 stands ahead of the 10 for Press.
  EXPECT_EQ(s.Machines[0].Name, "Boiler");  // electricity 20
  EXPECT_EQ(s.Machines[0].Consumption, 2);
  EXPECT_EQ(s.Machines[1].Name, "Press");
  // 100 and not 130, as the 30 of meter 2 is part of what meter 1 measured.
  EXPECT_EQ(s.Machines[1].Consumption, 100);
  EXPECT_EQ(s.Machines[2].Utility, "water");
  EXPECT_TRUE(s.Lines.empty());
}

}  // namespace
}  // namespace kel::energy
