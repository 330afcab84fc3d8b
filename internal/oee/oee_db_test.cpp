// Configurations, thresholds, pick lists and the calculation on PostgreSQL.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/core/core.hpp"
#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/model/errors.hpp"
#include "internal/oee/changes.hpp"
#include "internal/oee/config.hpp"
#include "internal/oee/periods.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::oee {
namespace {

using namespace std::chrono_literals;

using kel::testing::At;

// The base fixture supplies the database, the machine and the tag ids (running, count, total,
// speed, label) that the tests use.
class OEEDB : public tablelog::testing::TableDB {
 protected:
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  // The smallest configuration that passes Validate: no reject or reason tag, no shifts, no reason
  // codes. Tests change single fields from here.
  Config config() {
    Config c;
    c.MachineID = machine;
    c.RunningTagID = running;
    c.CountTagID = count;
    c.IdealPerHour = 100;
    c.MinStopMinutes = 5;
    return c;
  }
  // A failed ASSERT leaves only this helper, and the calling test carries on.
  void logTable(std::string name, std::vector<int64_t> tags) {
    std::vector<tablelog::ColumnRequest> cols;
    for (int64_t t : tags) cols.push_back(tagColumn(t));
    auto req = request(std::move(name), cols);
    // One minute, the spacing of the samples that ComputeFromLoggedHistory inserts.
    req.IntervalMs = 60000;
    auto s = save(0, req);
    ASSERT_TRUE(s) << s.err().Text();
  }
};

TEST_F(OEEDB, ConfigurationsAndThresholds) {
  EXPECT_EQ(core::CodeOf(Get(ctx, pool(), machine).err()), "NOT_FOUND");
  EXPECT_EQ(Get(ctx, pool(), machine).err().Text(),
            "NOT_FOUND: OEE is not set up for this machine.");
  Config c = config();
  c.UpdatedBy = "sue";
  ASSERT_FALSE(Put(ctx, pool(), c));
  auto got = Get(ctx, pool(), machine);
  ASSERT_TRUE(got) << got.err().Text();
  // c set no reject tag, shifts or reasons. The tag comes back as 0 and the other two as present
  // but empty, since Get fills them.
  EXPECT_EQ(got->RejectTagID, 0);
  ASSERT_TRUE(got->ReasonCodes);
  EXPECT_TRUE(got->ReasonCodes->empty());
  ASSERT_TRUE(got->PlannedShifts);
  EXPECT_TRUE(got->PlannedShifts->empty());
  EXPECT_EQ(got->UpdatedBy, "sue");
  // The second Put for the same machine takes the update path of the upsert; the list below must
  // still hold one entry.
  c.RejectTagID = total;
  c.PlannedShifts = {"A"};
  c.ReasonCodes = {{{"7", "Tool change"}}};
  ASSERT_FALSE(Put(ctx, pool(), c));
  got = Get(ctx, pool(), machine);
  EXPECT_EQ(got->RejectTagID, total);
  EXPECT_EQ(got->ReasonCodes->at("7"), "Tool change");
  auto list = List(ctx, pool());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  auto ms = Machines(ctx, pool());
  ASSERT_TRUE(ms);
  ASSERT_EQ(ms->size(), 1u);
  EXPECT_EQ((*ms)[0].Name, "press");
  auto tags = Tags(ctx, pool());
  ASSERT_TRUE(tags);
  for (const TagOption& t : *tags) EXPECT_NE(t.DataType, "STRING");
  ASSERT_FALSE(Delete(ctx, pool(), machine));
  // The first delete removed the row, so the second must report not found and not succeed
  // silently.
  EXPECT_TRUE(kel::Is(Delete(ctx, pool(), machine), store::NotFound()));

  EXPECT_EQ(GetSettings(ctx, pool()).Good, 85);
  // In turn: a missing key keeps its default, a pair out of order, a value that is no object, and
  // a threshold that is no number. The last three fall back to 85/60 as a whole.
  for (auto [stored, g, f] :
       std::vector<std::tuple<std::string, double, double>>{{R"({"good":90})", 90, 60},
                                                            {R"({"good":50,"fair":70})", 85, 60},
                                                            {"[1]", 85, 60},
                                                            {R"({"good":"x"})", 85, 60}}) {
    // Written through the store directly, because PutSettings could not produce these malformed
    // values.
    ASSERT_FALSE(store::PutSetting(ctx, pool(), "oee", stored));
    Settings s = GetSettings(ctx, pool());
    EXPECT_EQ(s.Good, g) << stored;
    EXPECT_EQ(s.Fair, f) << stored;
  }
  ASSERT_FALSE(PutSettings(ctx, pool(), Settings{95, 70}));
  EXPECT_EQ(GetSettings(ctx, pool()).Fair, 70);
}

TEST_F(OEEDB, ComputeFromLoggedHistory) {
  logTable("oee", {running, count});
  // Running 08:00-09:00, stopped 09:00-09:30, running again; 60 parts in the first hour.
  exec(
      "INSERT INTO data.oee (ts, running, count) SELECT g, CASE WHEN g >= '2026-03-05T09:00Z' "
      "AND g < '2026-03-05T09:30Z' THEN 0 ELSE 1 END, extract(epoch FROM g - "
      "'2026-03-05T08:00Z'::timestamptz) / 60 FROM "
      "generate_series('2026-03-05T08:00Z'::timestamptz, "
      "'2026-03-05T09:59Z', interval '1 minute') g");
  Config c = config();
  // The data table holds only running and count, so the reject tag has no history.
  c.RejectTagID = total;  // not logged
  const WallTime from = At("2026-03-05T08:00:00Z"), to = At("2026-03-05T10:00:00Z");
  const aggregate::Bucketer hb = aggregate::NewBucketer("hour", berlin, {});
  auto f = Compute(ctx, pool(), c.Inputs(), hb, from, to, Elapsed(to));
  ASSERT_TRUE(f) << f.err().Text();
  EXPECT_EQ(f->Missing, std::vector<std::string>{"reject tag"});
  ASSERT_EQ(f->Buckets.size(), 2u);
  EXPECT_NEAR(*f->Buckets[0].R.Availability, 100, 1e-9);
  // With a reject tag chosen but without history, the parts figures are withheld; availability
  // needs only the running tag.
  EXPECT_FALSE(f->Buckets[0].R.Performance) << "availability only";
  EXPECT_FALSE(f->Total.Good);
  // One hour before the stop and half an hour after it.
  EXPECT_NEAR(*f->Total.RunHours, 1.5, 1e-9);
  // The stop of 30 minutes is well over the minimum of 5 passed here.
  auto stops = Stops(f->RunPoints, from, to, f->RunMaxGap, 5min);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].Start, At("2026-03-05T09:00:00Z"));
  EXPECT_EQ(stops[0].End, At("2026-03-05T09:30:00Z"));

  // 0 means that no reject tag is chosen, which is different from one without history: nothing is
  // missing and the parts figures appear.
  c.RejectTagID = 0;
  f = Compute(ctx, pool(), c.Inputs(), hb, from, to, Elapsed(to));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Missing.empty());
  // The counter reads 0 at 08:00 and 59 at 08:59, the last sample inside the bucket, so the gain
  // is 59.
  EXPECT_NEAR(*f->Buckets[0].Parts, 59, 1e-9);
  // 59 parts in one running hour against an ideal of 100 per hour.
  EXPECT_NEAR(*f->Buckets[0].R.Performance, 59, 1e-9);

  // 3000 hour buckets: 2001 of them, and a total over the whole range.
  f = Compute(ctx, pool(), c.Inputs(), hb, from - 2000h, from + 1000h, Elapsed(to));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Buckets.size(), 2001u);
  EXPECT_EQ(f->Total.End, from + 1000h);
  // The range now ends long after the last sample at 09:59, which still says running. The expected
  // value allows one minute beyond the 1.5 hours, with a tolerance of 0.05 h, or three minutes.
  EXPECT_NEAR(*f->Total.RunHours, 1.5 + 1.0 / 60, 0.05);

  // Nothing logged: every tag is named, in the order running, count, reject.
  Config none = config();
  // The speed tag is used twice on purpose: Missing names the roles, so it has three entries for
  // two tags.
  none.RunningTagID = speed;
  none.CountTagID = total;
  none.RejectTagID = speed;
  f = Compute(ctx, pool(), none.Inputs(), hb, from, to, Elapsed(to));
  ASSERT_TRUE(f) << f.err().Text();
  EXPECT_EQ(f->Missing, (std::vector<std::string>{"running tag", "count tag", "reject tag"}));
  EXPECT_FALSE(f->Total.RunHours);
  EXPECT_TRUE(f->RunPoints.empty());

  // A database failure on the count tag names it.
  logTable("broken", {total});
  // Dropped behind the application's back, so the tag still counts as logged but reading its
  // history fails.
  exec("DROP TABLE data.broken");
  c.CountTagID = total;
  // A running tag without history is merely reported as missing, so the error must come from the
  // count tag.
  c.RunningTagID = speed;  // not logged
  f = Compute(ctx, pool(), c.Inputs(), hb, from, to, Elapsed(to));
  ASSERT_FALSE(f);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // database's own wording open.
  EXPECT_EQ(f.err().Text().rfind("OEE count tag: ", 0), 0u) << f.err().Text();
}

// Each set-up change keeps its audit entry; a refusal keeps neither the write nor an entry.
TEST_F(OEEDB, SetUpChangesAreAudited) {
  const Actor sue{7, "sue"};
  core::ManualClock clock;
  const std::vector<std::string> shifts = {"A", "B", "C"};
  // Entries that exist before the changes are skipped by index.
  const size_t before = pgtest::AuditLines(ctx, pool()).size();
  // Cuts each new line before its JSON details, leaving the actor's id and name, the action, the
  // entity and its id.
  auto audited = [&] {
    std::vector<std::string> all = pgtest::AuditLines(ctx, pool()), out;
    for (size_t i = before; i < all.size(); ++i) out.push_back(all[i].substr(0, all[i].find(" {")));
    return out;
  };
  const std::string m = std::to_string(machine);
  const struct {
    const char* name;
    std::function<kel::Err()> change;
    std::string want;
  } refused[] = {
      {"a tag that is no number",
       [&] {
         Config c = config();
         // The label tag exists but holds text, so it is not among the tags that Tags offers.
         c.CountTagID = label;
         return SaveConfig(ctx, pool(), sue, c, shifts, clock).err();
       },
       "ERRORS countTagId"},
      {"an unknown shift",
       [&] {
         Config c = config();
         c.PlannedShifts = {"D"};
         return SaveConfig(ctx, pool(), sue, c, shifts, clock).err();
       },
       "ERRORS plannedShifts"},
      {"no such machine",
       [&] {
         Config c = config();
         c.MachineID = machine + 1;
         return SaveConfig(ctx, pool(), sue, c, shifts, clock).err();
       },
       "not found"},
      {"no config to remove", [&] { return RemoveConfig(ctx, pool(), sue, machine, clock); },
       "not found"},
      {"amber above green",
       [&] {
         return SaveSettings(ctx, pool(), sue, Settings{50, 60}, clock);
       },
       "ERRORS good"},
  };
  for (const auto& c : refused) {
    const kel::Err e = c.change();
    const auto* list = kel::As<model::Errors>(e);
    // Brings the errors to one comparable form: field errors become the first field's name, and
    // both the store's not-found error and the NOT_FOUND code become "not found".
    EXPECT_EQ(list ? "ERRORS " + (*list)[0].Field
                   : (kel::Is(e, store::NotFound()) || core::CodeOf(e) == "NOT_FOUND" ? "not found"
                                                                                      : e.Text()),
              c.want)
        << c.name;
    // Checked after each case, so a stray entry is blamed on the change that wrote it.
    EXPECT_TRUE(audited().empty()) << c.name;
  }
  EXPECT_FALSE(Get(ctx, pool(), machine));

  auto saved = SaveConfig(ctx, pool(), sue, config(), shifts, clock);
  ASSERT_TRUE(saved) << saved.err().Text();
  // config() leaves UpdatedBy empty, so the name can only come from the actor.
  EXPECT_EQ(saved->Stored.UpdatedBy, "sue");
  // Neither tag is logged by a data table yet.
  EXPECT_EQ(saved->Warnings.size(), 2u);
  logTable("press_log", {running, count});
  saved = SaveConfig(ctx, pool(), sue, config(), shifts, clock);
  ASSERT_TRUE(saved) << saved.err().Text();
  EXPECT_TRUE(saved->Warnings.empty());
  ASSERT_FALSE(SaveSettings(ctx, pool(), sue, Settings{90, 70}, clock));
  EXPECT_EQ(GetSettings(ctx, pool()).Good, 90);
  ASSERT_FALSE(RemoveConfig(ctx, pool(), sue, machine, clock));
  std::vector<std::string> got = audited();
  // The data table's own entry sits between.
  std::erase_if(got, [](const std::string& l) { return l.find(" data_table ") != l.npos; });
  // Creating a configuration is audited as an update too. The settings entry has the id 0, which
  // is shown as a dash.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "7 sue update oee_config " + m, "7 sue update oee_config " + m,
                     "7 sue update oee_settings -", "7 sue delete oee_config " + m}));
  const std::vector<std::string> all = pgtest::AuditLines(ctx, pool());
  // The refused changes left no entries, so the first new line is the first save, which had
  // nothing to show as before. The last line is the removal, which carries the old configuration.
  EXPECT_EQ(all[before].find("\"before\""), std::string::npos) << all[before];
  EXPECT_NE(all.back().find(R"({"before": {)"), std::string::npos) << all.back();
}

}  // namespace
}  // namespace kel::oee
