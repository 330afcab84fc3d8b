// The checks that ask the database, and the plan store.
#include <gtest/gtest.h>

#include "internal/core/core.hpp"
#include "internal/maintenance/plans.hpp"
#include "internal/store/machines_testing.hpp"

namespace kel::maintenance {
namespace {

using namespace std::chrono_literals;

// Fixture with two machines and four tags. The tests compare against ids read back from the
// inserts, so none of them relies on a fixed id.
class PlansDB : public store::testing::ConfigDB {
 protected:
  // All are 0 until SetUp fills them. run, counter and text belong to machine; foreign belongs to
  // other.
  int64_t machine = 0, other = 0, run = 0, counter = 0, text = 0, foreign = 0;
  void SetUp() override {
    ConfigDB::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // inserts below would still run.
    if (HasFatalFailure()) return;
    auto mk = [&](std::string name) {
      return scalar<int64_t>(
          "INSERT INTO machines (name, protocol, ip) VALUES ($1, 'modbus_tcp', '127.0.0.1') "
          "RETURNING id",
          {name});
    };
    machine = mk("press");
    other = mk("lathe");
    // Adds a register group on the same machine first, because the tag row refers to it. Only a
    // STRING tag gets a length, 8; the other types store null.
    auto tag = [&](int64_t m, std::string name, std::string type) {
      const int64_t g = scalar<int64_t>(
          "INSERT INTO register_groups (machine_id, register_type, start_address, end_address) "
          "VALUES ($1, 'holding_register', 0, 50) RETURNING id",
          {m});
      return scalar<int64_t>(
          "INSERT INTO tags (group_id, machine_id, name, address, data_type, string_length) "
          "VALUES ($1, $2, $3, 0, $4, $5) RETURNING id",
          {g, m, name, type, type == "STRING" ? store::Arg(8) : store::Arg(nullptr)});
    };
    run = tag(machine, "running", "BOOL");
    counter = tag(machine, "strokes", "UINT32");
    text = tag(machine, "label", "STRING");
    foreign = tag(other, "strokes", "UINT32");
  }
  // A valid input with the calendar as its only trigger, every 7 days. The spaces around the task
  // are there so that the trimming can be checked.
  PlanInput input() {
    PlanInput in;
    in.MachineID = machine;
    in.Task = " Grease the slide ";
    in.IntervalCount = 7;
    in.IntervalUnit = "day";
    return in;
  }
  // Takes a copy, so what Normalize changes does not reach the caller. Gives "" when the input is
  // accepted, "field: message" for a core::Error and the plain text for any other error, so a
  // database failure shows up as a mismatch with its own words.
  std::string check(PlanInput in) {
    kel::Err e = in.Normalize(ctx, pool());
    if (!e) return "";
    const auto* ce = kel::As<core::Error>(e);
    return ce ? ce->Field + ": " + ce->Message : e.Text();
  }
};

TEST_F(PlansDB, Normalize) {
  // One user of each role: the viewer must be refused as assignee, the plain user accepted.
  const int64_t viewer = scalar<int64_t>(
      "INSERT INTO users (username, password_hash, role) VALUES ('vic', 'x', 'viewer') RETURNING "
      "id");
  const int64_t op = scalar<int64_t>(
      "INSERT INTO users (username, password_hash, role) VALUES ('olga', 'x', 'user') RETURNING "
      "id");
  struct tc {
    std::string what;
    std::function<void(PlanInput&)> edit;
    std::string want;
  };
  // Each case edits one valid input and names the exact field and message expected; an empty want
  // means accepted.
  const std::vector<tc> cases = {
      {"valid", [](PlanInput&) {}, ""},
      {"count 0 with a unit", [](PlanInput& p) { p.IntervalCount = 0; },
       "intervalCount: Give the calendar interval as a number of days, weeks or months"},
      {"run hours 0 only",
       [&](PlanInput& p) {
         // With both calendar fields cleared, running hours are the only trigger left, and 0 hours
         // counts as none.
         p.IntervalCount.reset();
         p.IntervalUnit.reset();
         p.RunHours = 0;
         p.RunTagID = run;
       },
       "intervalCount: Set at least one of: calendar interval, running hours, count"},
      {"run hours 0.5",
       [&](PlanInput& p) {
         // A fraction of an hour is accepted.
         p.RunHours = 0.5;
         p.RunTagID = run;
       },
       ""},
      {"run hours too many",
       [&](PlanInput& p) {
         // One above the upper limit of 1,000,000.
         p.RunHours = 1'000'001;
         p.RunTagID = run;
       },
       "runHours: Running hours are 1 to 1,000,000"},
      {"lead equal",
       [&](PlanInput& p) {
         p.RunHours = 10;
         p.RunTagID = run;
         // The lead must be strictly smaller: 10 of 10 is refused here, 9 of 10 passes in the next
         // case.
         p.LeadHours = 10;
       },
       "leadHours: The lead in hours must be less than the running hours"},
      {"lead one less",
       [&](PlanInput& p) {
         p.RunHours = 10;
         p.RunTagID = run;
         p.LeadHours = 9;
       },
       ""},
      {"text counter",
       [&](PlanInput& p) {
         p.CountLimit = 100;
         p.CountTagID = text;
       },
       "countTagId: The counter must be a number tag"},
      {"bool counter",
       [&](PlanInput& p) {
         p.CountLimit = 100;
         // run is on the right machine, so the refusal comes from its BOOL type alone.
         p.CountTagID = run;
       },
       "countTagId: The counter must be a number tag"},
      {"number run tag",
       [&](PlanInput& p) {
         p.RunHours = 10;
         p.RunTagID = counter;
       },
       "runTagId: The running tag must be an on/off (BOOL) tag"},
      {"other machine's tag",
       [&](PlanInput& p) {
         p.CountLimit = 100;
         // foreign has the same name and type as counter; only its machine differs.
         p.CountTagID = foreign;
       },
       "countTagId: Choose a tag of this machine"},
      {"no machine", [](PlanInput& p) { p.MachineID = 999999; }, "machineId: No such machine"},
      {"blank task", [](PlanInput& p) { p.Task = "  "; },
       "task: Name the task in 1 to 120 characters"},
      {"priority", [](PlanInput& p) { p.Priority = "urgent"; },
       "priority: Priority is low, medium, high or critical"},
      {"unit", [](PlanInput& p) { p.IntervalUnit = "year"; },
       "intervalUnit: The interval is in days, weeks or months"},
      {"lead days", [](PlanInput& p) { p.LeadDays = 366; }, "leadDays: The lead is 0 to 365 days"},
      {"viewer", [&](PlanInput& p) { p.AssignTo = viewer; },
       "assignTo: Assign the work to an enabled operator, supervisor or administrator"},
      {"operator", [&](PlanInput& p) { p.AssignTo = op; }, ""},
      {"nobody", [&](PlanInput& p) { p.AssignTo = 999999; }, "assignTo: No such user"},
  };
  for (const tc& c : cases) {
    // A fresh input for each case, so the edits do not add up.
    PlanInput in = input();
    c.edit(in);
    EXPECT_EQ(check(in), c.want) << c.what;
  }
  // Running hours of 0 next to a valid calendar interval are accepted and switch that trigger off:
  // its tag and its lead of 3 hours are cleared with it.
  PlanInput in = input();
  in.RunHours = 0;
  in.RunTagID = run;
  in.LeadHours = 3;
  // A kel::Err is true when it holds an error, so ASSERT_FALSE here means success.
  ASSERT_FALSE(in.Normalize(ctx, pool()));
  EXPECT_EQ(in.Task, "Grease the slide");
  // input() sets no priority, so this is what a plan gets without one.
  EXPECT_EQ(in.Priority, "medium");
  EXPECT_FALSE(in.RunTagID);
  EXPECT_EQ(in.LeadHours, 0);
}

// Takes one plan through create, read, update, restart and delete. Each step works on the row the
// earlier ones left, so their order matters.
TEST_F(PlansDB, StoreAndRestart) {
  auto none = ListPlans(ctx, pool(), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  PlanInput in = input();
  in.RunHours = 0.5;
  in.RunTagID = run;
  ASSERT_FALSE(in.Normalize(ctx, pool()));
  // Whole seconds, so the time compares equal after its trip through the database, which keeps
  // microseconds at most. Eight days back with a 7-day interval puts the due date one day in the
  // past.
  const WallTime done = std::chrono::floor<std::chrono::seconds>(core::RealClock().Now()) - 24h * 8;
  in.LastDoneAt = done;
  auto id = CreatePlan(ctx, pool(), in);
  ASSERT_TRUE(id) << id.err().Text();
  Plan p;
  ASSERT_FALSE(GetPlan(ctx, pool(), *id, p));
  EXPECT_EQ(p.MachineName, "press");
  EXPECT_EQ(p.RunTagName, "running");
  EXPECT_EQ(p.RunHours, 0.5);
  EXPECT_EQ(p.LastDoneAt, done);
  EXPECT_EQ(p.Due.State, "due");
  EXPECT_EQ(p.Due.Reason, "calendar");
  EXPECT_FALSE(p.OpenWorkOrderID);

  // The same last-done time keeps the usage; another one zeroes it.
  exec("UPDATE maintenance_plans SET hours_used = 3 WHERE id = $1", {*id});
  // in still holds the last-done time already stored, so the 3 hours must survive.
  ASSERT_FALSE(UpdatePlan(ctx, pool(), *id, in));
  ASSERT_FALSE(GetPlan(ctx, pool(), *id, p));
  EXPECT_EQ(p.HoursUsed, 3);
  // One hour later counts as a new service, so the used hours start again from 0.
  in.LastDoneAt = done + 1h;
  ASSERT_FALSE(UpdatePlan(ctx, pool(), *id, in));
  ASSERT_FALSE(GetPlan(ctx, pool(), *id, p));
  EXPECT_EQ(p.HoursUsed, 0);
  EXPECT_EQ(p.LastDoneAt, done + 1h);

  // Sets the usage check to 48 hours after done, later than the restart at 24 hours. The restart
  // zeroes the hours but must not move the check time back.
  exec("UPDATE maintenance_plans SET hours_used = 2, usage_checked_at = $2 WHERE id = $1",
       {*id, done + 48h});
  ASSERT_FALSE(RestartPlan(ctx, pool(), *id, done + 24h));
  ASSERT_FALSE(GetPlan(ctx, pool(), *id, p));
  EXPECT_EQ(p.HoursUsed, 0);
  EXPECT_EQ(p.LastDoneAt, done + 24h);
  EXPECT_EQ(p.UsageChecked, done + 48h) << "the later of the two";

  // The plan belongs to machine, so the list for the other machine is empty, and that is no error.
  auto list = ListPlans(ctx, pool(), other);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(ListPlans(ctx, pool(), machine)->size(), 1u);
  ASSERT_FALSE(DeletePlan(ctx, pool(), *id));
  // Once the row is gone, a second delete, a read and an update all report NotFound instead of
  // passing silently.
  EXPECT_TRUE(kel::Is(DeletePlan(ctx, pool(), *id), store::NotFound()));
  EXPECT_TRUE(kel::Is(GetPlan(ctx, pool(), *id, p), store::NotFound()));
  EXPECT_TRUE(kel::Is(UpdatePlan(ctx, pool(), *id, in), store::NotFound()));
}

}  // namespace
}  // namespace kel::maintenance
