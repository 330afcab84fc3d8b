// The work-order store: filters, order, the kept machine name and the overdue re-arm.
#include "internal/maintenance/workorders.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/core/core.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/machines_testing.hpp"

namespace kel::maintenance {
namespace {

using namespace std::chrono_literals;

// Fixture with one machine, a fixed reference time and helpers that create orders and list their
// titles.
class WorkOrdersDB : public store::testing::ConfigDB {
 protected:
  int64_t machine = 0;
  WallTime now{};
  void SetUp() override {
    ConfigDB::SetUp();
    if (HasFatalFailure()) return;
    machine = scalar<int64_t>(
        "INSERT INTO machines (name, protocol, ip) VALUES ('press', 'modbus_tcp', '127.0.0.1') "
        "RETURNING id");
    // The store reads the real clock itself, so the tests use offsets of an hour or more from this
    // time, leaving room for their own running time.
    now = std::chrono::floor<std::chrono::seconds>(core::RealClock().Now());
  }
  // EXPECT is used because ASSERT needs a function returning void; a failed insert gives id 0.
  int64_t make(std::string title, std::optional<WallTime> due, std::string kind = "breakdown") {
    NewWorkOrder n;
    n.MachineID = machine;
    n.Title = std::move(title);
    n.Kind = std::move(kind);
    n.Priority = "high";
    n.DueAt = due;
    n.CreatedBy = "sue";
    auto id = CreateWorkOrder(ctx, pool(), n);
    EXPECT_TRUE(id) << id.err().Text();
    return id ? *id : 0;
  }
  // Keeps the order of the list, so a test can check the sorting as well as the selection.
  std::vector<std::string> titles(const WorkOrderFilter& f) {
    std::vector<std::string> out;
    auto l = ListWorkOrders(ctx, pool(), f);
    EXPECT_TRUE(l) << l.err().Text();
    if (l)
      for (const WorkOrder& o : *l) out.push_back(o.Title);
    return out;
  }
};

TEST_F(WorkOrdersDB, ListOrderFiltersAndSave) {
  const int64_t late = make("late", now - 1h);
  make("soon", now + 1h);
  make("undated", std::nullopt);
  const int64_t done = make("done", now - 2h);
  WorkOrder d;
  // Passing true runs the FOR UPDATE form of the query.
  ASSERT_FALSE(GetWorkOrder(ctx, pool(), done, true, d));
  EXPECT_TRUE(d.SpareParts.empty());
  // Still open at this point and due two hours ago.
  EXPECT_TRUE(d.Overdue);
  d.Status = "done";
  ASSERT_FALSE(SaveWorkOrder(ctx, pool(), d));

  // Open orders by due time, then the undated one. The done order comes last although its due time
  // is the earliest of all.
  EXPECT_EQ(titles({}), (std::vector<std::string>{"late", "soon", "undated", "done"}));
  WorkOrderFilter f;
  f.Statuses = {"open", "in_progress"};
  f.OverdueOnly = true;
  // soon is not due yet, undated has no due time and done is closed.
  EXPECT_EQ(titles(f), std::vector<std::string>{"late"});
  f = {};
  f.Statuses = {"open", "done"};
  // Above the maximum, so the limit becomes 2000 and all four orders fit.
  f.Limit = 5000;
  EXPECT_EQ(titles(f).size(), 4u);
  f.Limit = 1;
  EXPECT_EQ(titles(f).size(), 1u);

  // The overdue notice is re-armed only by a new due time.
  exec("UPDATE maintenance_work_orders SET overdue_notified = true WHERE id = $1", {late});
  WorkOrder o;
  ASSERT_FALSE(GetWorkOrder(ctx, pool(), late, false, o));
  o.Notes = "waiting for parts";
  // DueAt goes back as it was read, so the stored time is unchanged and the flag must stay true.
  ASSERT_FALSE(SaveWorkOrder(ctx, pool(), o));
  EXPECT_TRUE(
      scalar<bool>("SELECT overdue_notified FROM maintenance_work_orders WHERE id = $1", {late}));
  // Differs from the stored due time of an hour ago, so the save must clear the flag.
  o.DueAt = now + 24h;
  ASSERT_FALSE(SaveWorkOrder(ctx, pool(), o));
  EXPECT_FALSE(
      scalar<bool>("SELECT overdue_notified FROM maintenance_work_orders WHERE id = $1", {late}));

  // A deleted machine's orders keep its name.
  exec("DELETE FROM machines WHERE id = $1", {machine});
  // The record still holds the old machine id from the earlier read, so this also shows that a
  // NULL column resets the field.
  ASSERT_FALSE(GetWorkOrder(ctx, pool(), late, false, o));
  EXPECT_FALSE(o.MachineID);
  EXPECT_EQ(o.MachineName, "press");
  NewWorkOrder n;
  n.MachineID = machine;
  n.Title = "x";
  n.Kind = "breakdown";
  n.Priority = "low";
  // The machine row is gone, so the insert selects nothing and reports the field error.
  auto gone = CreateWorkOrder(ctx, pool(), n);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.err().Text(), "VALIDATION_FAILED: No such machine");
  EXPECT_TRUE(kel::Is(GetWorkOrder(ctx, pool(), 999999, false, o), store::NotFound()));
}

TEST_F(WorkOrdersDB, MonthSummary) {
  const WallTime jan = *core::ParseTime("2026-01-10T10:00:00Z");
  const int64_t late = make("late", jan);
  // Due on 11 January 2026 and left open; Summary compares that with the real clock.
  make("open past", jan + 24h);
  const int64_t cancelled = make("cancelled", jan - 24h * 365);
  // Moves the due time from January 2025 to 12 January 2026, which brings the order into the
  // range.
  exec("UPDATE maintenance_work_orders SET due_at = $2, status = 'cancelled' WHERE id = $1",
       {cancelled, jan + 48h});
  // Finished on 13 January, three days after its due time, so it counts as done and as late.
  exec(
      "UPDATE maintenance_work_orders SET status = 'done', completed_at = $2, minutes_spent = 30 "
      "WHERE id = $1",
      {late, jan + 72h});
  // The range runs from 11 December to 9 February, yet only January comes back, since periods
  // without orders are left out.
  auto s = Summary(ctx, pool(), "month", jan - 24h * 30, jan + 24h * 30, 0,
                   date::locate_zone("Europe/Berlin"));
  ASSERT_TRUE(s) << s.err().Text();
  ASSERT_EQ(s->size(), 1u);
  const PeriodCount& c = (*s)[0];
  EXPECT_EQ(c.Label, "Jan 2026");
  // One done, one cancelled and one overdue order add up to the 3.
  EXPECT_EQ(c.Raised, 3);
  EXPECT_EQ(c.Done, 1);
  EXPECT_EQ(c.DoneLate, 1);
  EXPECT_EQ(c.Cancel, 1);
  EXPECT_EQ(c.Overdue, 1);
  EXPECT_EQ(c.Minutes, 30);
  auto bad = Summary(ctx, pool(), "year", jan, jan + 1h, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.err().Text(), "VALIDATION_FAILED: Group by day, week or month");
  // Starts 100 days later, where no order is due: the result is an empty list, not an error. It
  // also runs with the default zone.
  auto none = Summary(ctx, pool(), "day", jan + 24h * 100, jan + 24h * 101, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Checks all 16 pairs of known statuses, so a change to CanMove needs a matching change in the
// table.
TEST(WorkOrders, StatusMoves) {
  const char* all[] = {"open", "in_progress", "done", "cancelled"};
  // Rows: from; columns: to, in the order above.
  const bool allowed[4][4] = {{false, true, true, true},
                              {true, false, true, true},
                              {true, false, false, false},
                              {true, false, false, false}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_EQ(CanMove(all[i], all[j]), allowed[i][j]) << all[i] << " -> " << all[j];
  EXPECT_FALSE(CanMove("open", "paused"));
  EXPECT_TRUE(Closed("cancelled"));
  // The due time is an hour before now, so only the closed status keeps the order from being
  // overdue.
  EXPECT_FALSE(Overdue("cancelled", WallTime{}, WallTime{} + 1h));
}

}  // namespace
}  // namespace kel::maintenance
