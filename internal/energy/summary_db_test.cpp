// Meters, tariffs and summaries on PostgreSQL over logged history.
#include "internal/energy/summary.hpp"

#include "internal/core/core.hpp"
#include "internal/energy/testutil_test.hpp"
#include "internal/reports/build.hpp"
#include "internal/reports/utilities.hpp"
#include "internal/retention/rollup.hpp"

namespace kel::energy {
namespace {

using namespace std::chrono_literals;
using kel::testing::At;

class SummaryDB : public testing::EnergyDB {};

// Joins field and message so that one comparison checks both; an error that is not a core::Error
// gives its plain text.
std::string fieldOf(const kel::Err& e) {
  const auto* ce = kel::As<core::Error>(e);
  return ce ? ce->Field + ": " + ce->Message : e.Text();
}

TEST_F(SummaryDB, MeterStorageAndReferences) {
  Meter a = create(meter("Main", total));
  EXPECT_EQ(a.TagPath, "press.total");
  EXPECT_EQ(a.Unit, "kWh");
  // Differs from the first meter in tag and method, and in the case of the name, so the refusal
  // shows that names are compared without regard to case.
  Meter dup = meter("main", speed, "rate");
  auto r = CreateMeter(ctx, pool(), dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(fieldOf(r.err()), "name: Another meter already has this name");

  Meter text = meter("Label", label);
  EXPECT_EQ(fieldOf(CreateMeter(ctx, pool(), text).err()),
            "tagId: A text tag cannot be a meter or a part counter");
  text = meter("Gone", 999999);
  EXPECT_EQ(fieldOf(CreateMeter(ctx, pool(), text).err()),
            "tagId: This tag does not exist any more");

  // A under B, then B under A.
  Meter b = create(meter("B", speed, "rate"));
  // Storing A under B is fine by itself; the next update, B under A, would close a loop and has to
  // be refused.
  a.ParentID = b.ID;
  ASSERT_TRUE(UpdateMeter(ctx, pool(), a));
  b.ParentID = a.ID;
  EXPECT_EQ(fieldOf(UpdateMeter(ctx, pool(), b).err()),
            "parentId: This main meter is itself under this meter");
  b.ParentID = 424242;
  EXPECT_EQ(fieldOf(UpdateMeter(ctx, pool(), b).err()),
            "parentId: The main meter does not exist any more");
  // The bad parent is cleared first, so that the machine is the only thing left to refuse.
  b.ParentID.reset();
  b.MachineID = 77777;
  EXPECT_EQ(fieldOf(UpdateMeter(ctx, pool(), b).err()),
            "machineId: This machine does not exist any more");
  // The fields are acceptable and only the ID is unknown, so the result is NotFound and not a
  // field error.
  Meter missing = meter("X", speed);
  missing.ID = 999;
  EXPECT_TRUE(kel::Is(UpdateMeter(ctx, pool(), missing).err(), store::NotFound()));
  EXPECT_TRUE(kel::Is(DeleteMeter(ctx, pool(), 999), store::NotFound()));
  auto list = ListMeters(ctx, pool());
  ASSERT_TRUE(list);
  // None of the refused meters was stored, and the list is ordered by name: "B" comes before
  // "Main".
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "B");

  // Tariffs: six on an empty table; bands that do not decode are dropped.
  auto ts = Tariffs(ctx, pool());
  ASSERT_TRUE(ts);
  // Tariffs come in the order of kUtilities, so below index 1 is water, 4 is gas and 5 is other.
  ASSERT_EQ(ts->size(), 6u);
  EXPECT_EQ((*ts)[5].Utility, "other");
  // PutTariff returns an error object, so false means that it was stored.
  ASSERT_FALSE(PutTariff(ctx, pool(), Tariff{"water", 2.5, {{"Peak", 18, 22, 4}}, {}}));
  // Written straight to the table to get bands that are an object instead of a list. The price
  // must survive while the bands come back empty.
  exec("INSERT INTO energy_tariffs (utility, price, bands) VALUES ('gas', 1, '{\"x\":1}')");
  ts = Tariffs(ctx, pool());
  ASSERT_TRUE(ts);
  EXPECT_EQ((*ts)[1].Price, 2.5);
  ASSERT_EQ((*ts)[1].Bands.size(), 1u);
  EXPECT_EQ((*ts)[1].Bands[0].Name, "Peak");
  EXPECT_EQ((*ts)[4].Price, 1);
  EXPECT_TRUE((*ts)[4].Bands.empty());

  auto s = LoadSettings(ctx, pool());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->AlertEmails.empty());
  ASSERT_FALSE(SaveSettings(ctx, pool(), Settings{{"a@example.com"}, true}));
  s = LoadSettings(ctx, pool());
  EXPECT_EQ(s->AlertEmails, std::vector<std::string>{"a@example.com"});
  EXPECT_TRUE(s->SystemRules);

  auto opts = Options(ctx, pool());
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->Machines.size(), 1u);
  // The text tag is not offered at all, and Logged is true just for the two tags that the
  // fixture's data table holds.
  for (const Option& o : opts->Tags) {
    EXPECT_NE(o.Name, "press.label");
    EXPECT_EQ(o.Logged, o.ID == total || o.ID == speed) << o.Name;
  }
}

TEST_F(SummaryDB, CounterRateSubMetersAndUnloggedTags) {
  // The counter rises 20, drops to 5 and then rises 10. The drop is taken as a restart from zero,
  // so the hour counts 20 + 5 + 10 = 35.
  logTotal({{"2026-03-05T08:05:00Z", 100},
            {"2026-03-05T08:20:00Z", 120},
            {"2026-03-05T08:30:00Z", 5},
            {"2026-03-05T08:50:00Z", 15}});
  // Sixty one-minute rows of 2 fill the hour from 09:00 UTC. The rate comes to 2 for that hour,
  // and the factor 0.5 makes it 1.
  logSpeed("2026-03-05T09:00:00Z", 60, 2);
  ASSERT_FALSE(PutTariff(ctx, pool(), Tariff{"electricity", 6, {{"Peak", 10, 11, 10}}, {}}));
  Meter main = create(meter("Main", total));
  Meter rate = meter("Rate", speed, "rate");
  rate.Factor = 0.5;
  rate.ParentID = main.ID;
  rate.DailyTarget = 0.5;
  rate = create(rate);
  // The fixture's table has no column for this tag, so the meter can be created but has no
  // history.
  Meter unlogged = create(meter("Unlogged", count));

  auto s =
      Build(ctx, pool(), At("2026-03-05T08:00:00Z"), At("2026-03-05T10:00:00Z"), "hour", berlin);
  ASSERT_TRUE(s) << s.err().Text();
  ASSERT_EQ(s->Meters.size(), 3u);
  const MeterSummary& m = s->Meters[0];
  EXPECT_EQ(m.M.Name, "Main");
  EXPECT_EQ(m.Consumption, 35);
  EXPECT_EQ(m.Cost, 35 * 6.0);  // 09:00 Berlin
  EXPECT_NEAR(m.SubMeters.value_or(0), 1, 1e-9);
  ASSERT_EQ(m.Series.size(), 2u);
  EXPECT_EQ(m.Series[0].Consumption, 35);
  // The second hour has no counter rows, yet it keeps its point in the series.
  EXPECT_FALSE(m.Series[1].Consumption);
  const MeterSummary& r = s->Meters[1];
  EXPECT_NEAR(*r.Consumption, 1, 1e-9);
  EXPECT_NEAR(*r.Cost, 10, 1e-9);  // 10:00 Berlin is the peak hour
  // Half a unit a day over two hours is about 0.042. The use of 1 exceeds both this and the full
  // daily 0.5, hence Over and one day in OverDays.
  EXPECT_DOUBLE_EQ(*r.Target, 2 * 0.5 / 24);
  EXPECT_TRUE(r.Over);
  EXPECT_EQ(r.OverDays, 1);
  EXPECT_FALSE(r.Series[1].Over) << "hour buckets carry no over";
  const MeterSummary& u = s->Meters[2];
  EXPECT_EQ(u.Problem,
            "The tag is not logged in any data table, so it has no history. Add it to a data "
            "table.");
  EXPECT_FALSE(u.Consumption);
  EXPECT_TRUE(u.Series.empty());
  ASSERT_EQ(s->Utilities.size(), 1u);
  EXPECT_EQ(s->Utilities[0].Consumption, 35) << "the sub-meter is not in the total";
  // The unlogged meter is electricity too, but without consumption it is not counted.
  EXPECT_EQ(s->Utilities[0].Meters, 1);

  // Part counters: one problem text per shared tag.
  main.PartTagID = count;
  ASSERT_TRUE(UpdateMeter(ctx, pool(), main));
  rate.PartTagID = count;
  ASSERT_TRUE(UpdateMeter(ctx, pool(), rate));
  // The two hours lie in one Berlin day, so the series has a single point, and with day buckets it
  // can be marked over.
  s = Build(ctx, pool(), At("2026-03-05T08:00:00Z"), At("2026-03-05T10:00:00Z"), "day", berlin);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Meters[0].Problem.rfind("Part counter: The tag is not logged", 0), 0u);
  EXPECT_EQ(s->Meters[1].Problem, "");
  EXPECT_FALSE(s->Meters[1].Parts);
  EXPECT_TRUE(s->Meters[1].Series[0].Over);
}

TEST_F(SummaryDB, RangeChecksAndDaylightSaving) {
  struct tc {
    std::string from, to, message;
  };
  // The last two ranges sit on either side of the limit: 366 days exactly is accepted, one second
  // more is not. An empty message stands for an accepted range.
  for (const tc& c : std::vector<tc>{
           {"2026-03-05T08:00:00Z", "2026-03-05T08:00:00Z", "from must be before to"},
           {"2025-01-01T00:00:00Z", "2026-01-02T00:00:01Z", "Choose a range of at most a year"},
           {"2025-01-01T00:00:00Z", "2026-01-02T00:00:00Z", ""}}) {
    auto s = Build(ctx, pool(), At(c.from), At(c.to), "day", berlin);
    if (c.message.empty()) {
      EXPECT_TRUE(s) << s.err().Text();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(fieldOf(s.err()), "from: " + c.message);
  }
  // The spring change day has 23 hours, each listed once.
  Meter m = create(meter("Main", total));
  m.DailyTarget = 24;
  ASSERT_TRUE(UpdateMeter(ctx, pool(), m));
  // Yesterday is 29 March in Berlin, from 23:00 UTC on the 28th to 22:00 UTC on the 29th. No rows
  // are logged, so the 23 points come from the calendar alone, and the daily target of 24 scales
  // to 23.
  auto p = ResolvePeriod("yesterday", At("2026-03-30T10:00:00Z"), berlin, {});
  auto s = Build(ctx, pool(), p.From, p.To, "hour", berlin);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Meters[0].Series.size(), 23u);
  EXPECT_DOUBLE_EQ(*s->Meters[0].Target, 23);
}

// A report's utilities section, made over the same figures, prints the meter's use.
TEST_F(SummaryDB, AReportsUtilitiesSectionHoldsTheMetersFigures) {
  logTotal({{"2026-03-05T08:05:00Z", 100},
            {"2026-03-05T08:20:00Z", 120},
            {"2026-03-05T08:30:00Z", 5},
            {"2026-03-05T08:50:00Z", 15}});
  create(meter("Main", total));
  // Sets a hook that outlives this test, through which the report obtains its energy figures.
  reports::EnergySummaries() = [](const core::Context& c, store::Q& q, core::WallTime from,
                                  core::WallTime to, std::string_view bucket,
                                  const date::time_zone* loc) {
    return Build(c, q, from, to, bucket, loc);
  };
  reports::Report r;
  r.Name = "Utilities";
  r.Period = "day";
  r.RowsPer = "hour";
  r.Utilities = reports::UtilitySection{};
  auto res = reports::BuildRange(ctx, pool(), nullptr, At("2026-03-05T08:00:00Z"), berlin, r,
                                 At("2026-03-05T10:00:00Z"), {});
  // Cleared before the ASSERT below, which would leave the test on failure with the hook still
  // set.
  reports::EnergySummaries() = nullptr;
  ASSERT_TRUE(res) << res.err().Text();
  // Without this flag the test would pass when no row names the meter, as the check inside the
  // loop would never run.
  bool found = false;
  for (const reports::Table& t : res->Tables)
    for (const auto& row : t.Rows)
      if (!row.empty() && row[0] == "Main") {
        found = true;
        EXPECT_NE(std::find(row.begin(), row.end(), "35.00"), row.end()) << t.Title;
      }
  EXPECT_TRUE(found);
}

// A table that began logging at 06:57: the rise before 07:00 counts in the energy hours,
// the part count and a report's counter column, also when that hour is read from its
// summary.
TEST_F(SummaryDB, TheFirstLoggedHourCountsItsRiseFromItsSummary) {
  // The first reading, 228, is only the base: 638 - 228 = 410 falls in the first hour and 700 -
  // 638 = 62 in the second, 472 together.
  logTotal({{"2026-03-05T06:57:00Z", 228},
            {"2026-03-05T06:58:00Z", 400},
            {"2026-03-05T06:59:00Z", 638},
            {"2026-03-05T07:10:00Z", 700}});
  Meter main = meter("Main", total);
  // The counter serves as its own part counter, so Parts must equal the consumption.
  main.PartTagID = total;
  create(main);
  reports::Report r;
  r.Name = "Counter";
  r.Period = "day";
  r.RowsPer = "hour";
  r.Columns = {reports::Column{total, "delta", "Change (counter)", 0}};
  const WallTime from = At("2026-03-05T06:00:00Z"), to = At("2026-03-05T08:00:00Z");
  auto logging = tablelog::PoolOf(pool());
  // The raw pass has to come first, because RollUp changes what is stored for the second. Both
  // must give the same figures.
  for (const bool summarised : {false, true}) {
    SCOPED_TRACE(summarised ? "summarised" : "raw rows");
    if (summarised) {
      // The time given lies hours after the last row, so both hours are over by then.
      ASSERT_FALSE(retention::RollUp(ctx, *logging, {}, At("2026-03-05T12:30:00Z")));
    }
    auto s = Build(ctx, pool(), from, to, "hour", berlin);
    ASSERT_TRUE(s) << s.err().Text();
    const MeterSummary& m = s->Meters[0];
    ASSERT_EQ(m.Series.size(), 2u);
    EXPECT_EQ(m.Series[0].Consumption, 410);
    EXPECT_EQ(m.Series[1].Consumption, 62);
    EXPECT_EQ(m.Consumption, 472);
    EXPECT_EQ(m.Parts, 472);

    // The report's "delta" column reads the same counter by its own path and must agree with the
    // energy hours.
    auto res = reports::BuildRange(ctx, pool(), nullptr, from, berlin, r, to, {});
    ASSERT_TRUE(res) << res.err().Text();
    ASSERT_EQ(res->Rows.size(), 2u);
    EXPECT_EQ(res->Rows[0].at(0), 410);
    EXPECT_EQ(res->Rows[1].at(0), 62);
    EXPECT_EQ(res->Total.at(0), 472);
  }
}

}  // namespace
}  // namespace kel::energy
