// The maintenance job on PostgreSQL with explicit instants and a recording notice.
#include "internal/maintenance/job.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/maintenance/workorders.hpp"
#include "internal/retention/rollup.hpp"
#include "internal/store/history.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::maintenance {
namespace {

using namespace std::chrono_literals;

// Fixture for ticks at chosen instants: each test passes now, or an offset from it, to the job,
// and notices keeps what Notify was given, in order, so a test can check both the wording and that
// nothing was announced twice.
class JobDB : public tablelog::testing::TableDB {
 protected:
  std::vector<std::pair<std::string, std::string>> notices;
  Job job;
  WallTime now{};

  void SetUp() override {
    TableDB::SetUp();
    // A fatal assertion inside the base SetUp returns only from that function, so the failure has
    // to be tested here before pool() is used.
    if (HasFatalFailure()) return;
    job.DB = &pool();
    job.Loc = date::locate_zone("Europe/Berlin");
    job.Notify = [this](std::string_view t, std::string_view b) {
      notices.emplace_back(std::string(t), std::string(b));
    };
    // Whole seconds survive the round trip through timestamptz, which keeps microseconds, so the
    // tests can compare stored instants for exact equality.
    now = std::chrono::floor<std::chrono::seconds>(core::RealClock().Now());
  }
  // Fills in the fixture's machine and defaults, then calls CreatePlan directly.
  // PlanInput::Normalize is not run, so a test's input is stored as written.
  int64_t plan(PlanInput in) {
    in.MachineID = machine;
    if (in.Task.empty()) in.Task = "Grease";
    if (in.Priority.empty()) in.Priority = "medium";
    auto id = CreatePlan(ctx, pool(), in);
    EXPECT_TRUE(id) << id.err().Text();
    return id ? *id : 0;
  }
  std::vector<WorkOrder> orders() {
    auto l = ListWorkOrders(ctx, pool(), {});
    EXPECT_TRUE(l) << l.err().Text();
    return l ? *l : std::vector<WorkOrder>{};
  }
  // GetPlan runs on its default real clock here, so the Due part of the result follows the actual
  // time and not the instant a test passes to Tick.
  Plan get(int64_t id) {
    Plan p;
    EXPECT_FALSE(GetPlan(ctx, pool(), id, p));
    return p;
  }
};

TEST_F(JobDB, CalendarPlanRaisesOnceAndIsAnnouncedOverdueOnce) {
  PlanInput in;
  in.IntervalCount = 7;
  in.IntervalUnit = "day";
  // Done 8 days ago on a 7 day interval puts the due time 24 hours in the past, so a single tick
  // has both a due and an overdue notice to send.
  in.LastDoneAt = now - 24h * 8;
  const int64_t id = plan(in);
  ASSERT_FALSE(job.Tick(ctx, now));
  auto list = orders();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].CreatedBy, "system");
  EXPECT_EQ(list[0].Reason, "calendar");
  EXPECT_EQ(list[0].Kind, "preventive");
  EXPECT_EQ(list[0].PlanID, id);
  EXPECT_EQ(list[0].DueAt, now - 24h);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].first, "Maintenance due: press – Grease");
  EXPECT_NE(notices[0].second.find("(every 7 day(s))"), std::string::npos) << notices[0].second;
  EXPECT_EQ(notices[1].first, "Maintenance overdue: press – Grease");
  // The order from the first tick is still open, so this tick must add neither an order nor a
  // notice.
  ASSERT_FALSE(job.Tick(ctx, now + 5min));
  EXPECT_EQ(orders().size(), 1u);
  EXPECT_EQ(notices.size(), 2u);
  EXPECT_EQ(get(id).OpenWorkOrderID, list[0].ID);

  // Cancelled while still due: the next tick raises a new order.
  WorkOrder o = list[0];
  // A cancelled order no longer counts as the plan's open one, and cancelling leaves last_done_at
  // alone, so the plan is still due with nothing open.
  o.Status = "cancelled";
  ASSERT_FALSE(SaveWorkOrder(ctx, pool(), o));
  ASSERT_FALSE(job.Tick(ctx, now + 10min));
  EXPECT_EQ(orders().size(), 2u);
}

TEST_F(JobDB, CounterPlansAndUnloggedTags) {
  PlanInput in;
  in.CountLimit = 10;
  in.CountTagID = count;  // logged nowhere
  const int64_t id = plan(in);
  // A count of 3 and a check one hour old are values a reset would visibly change, so the
  // assertions below can tell a failed measurement from a restarted one.
  exec("UPDATE maintenance_plans SET usage_checked_at = $2, count_used = 3 WHERE id = $1",
       {id, now - 1h});
  ASSERT_FALSE(job.Tick(ctx, now));
  Plan p = get(id);
  // A failed measurement records only its error. Count and check time stay, so the unmeasured hour
  // is not skipped, and 3 of 10 raises no order.
  EXPECT_EQ(p.CountUsed, 3);
  EXPECT_EQ(p.UsageChecked, now - 1h);
  EXPECT_EQ(p.UsageError,
            "The tag is not stored in a data table, so its hours or count cannot be measured. Add "
            "it to a data table.");
  EXPECT_TRUE(orders().empty());

  // Due by count: an order due now, never overdue; without Notify still raised.
  job.Notify = nullptr;
  // 12 used of 10 leaves -2, which Evaluate reports as due with the reason count.
  exec("UPDATE maintenance_plans SET count_used = 12 WHERE id = $1", {id});
  ASSERT_FALSE(job.Tick(ctx, now));
  auto list = orders();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Reason, "count");
  // A counter that is only due soon has no due time.
  exec("DELETE FROM maintenance_work_orders");
  // 8 of 10 leaves 2, within the lead of 5, so the plan is due soon and an order is raised before
  // the limit is reached.
  exec("UPDATE maintenance_plans SET count_used = 8, lead_count = 5 WHERE id = $1", {id});
  job.Notify = [this](std::string_view t, std::string_view b) {
    notices.emplace_back(std::string(t), std::string(b));
  };
  ASSERT_FALSE(job.Tick(ctx, now));
  list = orders();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].DueAt);
  // The earlier order was raised while Notify was empty, so this is the first notice recorded in
  // the test.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].second.find("due now."), std::string::npos) << notices[0].second;
  EXPECT_NE(notices[0].second.find("(8 of 10 counted)"), std::string::npos);
  // Even 400 days on, an order without a due time has nothing to be overdue against.
  ASSERT_FALSE(job.Tick(ctx, now + 24h * 400));
  EXPECT_EQ(notices.size(), 1u) << "never overdue";

  // Checked under two minutes ago: nothing is written.
  exec("UPDATE maintenance_plans SET usage_checked_at = $2, usage_error = '' WHERE id = $1",
       {id, now - 1min});
  p = get(id);
  // Had the tag been measured, the error cleared just above would have been written again, so an
  // empty UsageError shows that addUsage stopped early.
  ASSERT_FALSE(job.addUsage(ctx, p, now));
  EXPECT_EQ(get(id).UsageError, "");
}

// A counter that began logging just before an hour's end, measured from before logging
// began over that hour's summary, counts what it rose by in that hour.
TEST_F(JobDB, ACounterCountsItsRiseInTheFirstSummarisedHour) {
  auto s = save(0, request("strokes", {tagColumn(count, "count")}));
  ASSERT_TRUE(s) << s.err().Text();
  // Three hours back, both hours that hold rows are complete by now and can be summarised.
  const WallTime h0 = store::HourStart(now) - 3h;
  for (const auto& [at, v] : std::vector<std::pair<core::Duration, int>>{
           {57min, 228}, {58min, 400}, {59min, 638}, {70min, 700}})
    exec("INSERT INTO data.strokes (ts, count) VALUES ($1, $2)", {h0 + at, v});
  auto logging = tablelog::PoolOf(pool());
  ASSERT_FALSE(retention::RollUp(ctx, *logging, {}, now));
  PlanInput in;
  in.CountLimit = 100000;
  in.CountTagID = count;
  const int64_t id = plan(in);
  // The measurement starts at h0, 57 minutes before the first row exists.
  exec("UPDATE maintenance_plans SET usage_checked_at = $2 WHERE id = $1", {id, h0});
  ASSERT_FALSE(job.Tick(ctx, now));
  Plan p = get(id);
  EXPECT_EQ(p.UsageError, "");
  // 700 - 228 = 472: a rise of 410 inside the first hour (228 to 638) and 62 into the next. The
  // first reading is a starting point, not a rise of 228 from zero.
  EXPECT_EQ(p.CountUsed, 472);
}

TEST_F(JobDB, FarBehindCatchesUpInSpans) {
  auto req = request("hours", {tagColumn(running, "running")});
  // One hour in milliseconds, matching the hourly rows inserted below.
  req.IntervalMs = 3600000;
  auto s = save(0, req);
  ASSERT_TRUE(s) << s.err().Text();
  const WallTime start = now - 24h * 60;
  exec(
      "INSERT INTO data.hours (ts, running) SELECT g, 1 FROM generate_series($1::timestamptz, "
      "$2::timestamptz, interval '1 hour') g",
      {start, now});
  PlanInput in;
  // Far above the 1440 hours in the data, so the plan does not fall due while it catches up.
  in.RunHours = 100000;
  in.RunTagID = running;
  const int64_t id = plan(in);
  exec("UPDATE maintenance_plans SET usage_checked_at = $2 WHERE id = $1", {id, start});
  ASSERT_FALSE(job.Tick(ctx, now));
  Plan p = get(id);
  EXPECT_NEAR(p.HoursUsed, 30 * 24, 1);
  // One tick measures at most 30 of the 60 days and moves the check only that far, so the next
  // tick goes on from there without a gap.
  EXPECT_EQ(p.UsageChecked, start + 24h * 30);
  ASSERT_FALSE(job.Tick(ctx, now));
  p = get(id);
  EXPECT_NEAR(p.HoursUsed, 60 * 24, 1.5);
  // Measuring ends two minutes before the tick's instant, not at it.
  EXPECT_EQ(p.UsageChecked, now - 2min);
  EXPECT_EQ(p.UsageError, "");

  // A restart from elsewhere wins over a measurement read before it.
  Plan stale = p;
  ASSERT_FALSE(RestartPlan(ctx, pool(), id, now));
  // The copy still carries the check at now - 2min while the restart moved the row's to now, so
  // its 5 hours are dropped without an error.
  ASSERT_FALSE(job.saveUsage(ctx, stale, now + 1h, "", 5, 0));
  EXPECT_EQ(get(id).HoursUsed, 0);
}

TEST_F(JobDB, CatchUpStopsWhenAResetMovedThePlan) {
  auto req = request("hours", {tagColumn(running, "running")});
  req.IntervalMs = 3600000;
  auto s = save(0, req);
  ASSERT_TRUE(s) << s.err().Text();
  const WallTime start = now - 24h * 20;
  exec(
      "INSERT INTO data.hours (ts, running) SELECT g, 1 FROM generate_series($1::timestamptz, "
      "$2::timestamptz, interval '1 hour') g",
      {start, now});
  PlanInput in;
  in.RunHours = 100;
  in.RunTagID = running;
  const int64_t id = plan(in);
  exec("UPDATE maintenance_plans SET usage_checked_at = $2 WHERE id = $1", {id, start});

  // The job read the plan, then someone reset it before the job stored its first span.
  Plan p = get(id);
  // Later than start, so RestartPlan moves the usage check forward to this instant.
  const WallTime resetAt = now - 1h;
  ASSERT_FALSE(RestartPlan(ctx, pool(), id, resetAt));
  ASSERT_FALSE(job.addUsage(ctx, p, now));
  const Plan stored = get(id);
  EXPECT_EQ(stored.HoursUsed, 0);
  EXPECT_EQ(stored.UsageChecked, resetAt);
  // The plan in hand is what the database holds, not 20 days of unsaved running hours.
  EXPECT_EQ(p.HoursUsed, stored.HoursUsed);
  EXPECT_EQ(p.UsageChecked, stored.UsageChecked);
  maintenance::Trigger t = p.Trigger();
  // 0 of 100 hours is ok. With the 480 hours of the 20 days still in hand, the same call would say
  // due and an order would follow.
  EXPECT_EQ(t.Evaluate(now).State, "ok");

  // The next pass measures from the reset on and raises nothing for it.
  ASSERT_FALSE(job.Tick(ctx, now));
  // From the reset to two minutes before now is 58 minutes, about 0.97 hours, hence the tolerance.
  EXPECT_NEAR(get(id).HoursUsed, 1, 0.1);
  EXPECT_TRUE(orders().empty());
}

}  // namespace
}  // namespace kel::maintenance
