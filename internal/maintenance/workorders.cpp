/*
 * Stores maintenance work orders in PostgreSQL, reads them back, and counts them per calendar
 * period. Both reading functions share one SELECT and one row reader, which also works out whether
 * an order is overdue at the time of the read. A change is a read, an edit of the record and a
 * save; the flags for unreadable dates travel in the record, so that the save does not wipe those
 * columns. The status rules are plain functions the caller applies: saving writes the status it is
 * given without checking the move.
 */
#include "internal/maintenance/workorders.hpp"

#include <fmt/format.h>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/core.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/maintenance/instants.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::maintenance {

namespace {

// The most rows one list returns, and also the limit used when the filter gives none.
constexpr int kMaxList = 2000;

// scanWO reads these columns by position, so the two must change together. The LEFT JOIN keeps
// orders with nobody assigned, whose name becomes ''; a blank display name falls back to the
// username. The closing space lets callers append their WHERE.
constexpr std::string_view kSelect =
    "SELECT w.id, w.machine_id, w.machine_name, w.plan_id, w.title, w.kind, w.priority, "
    "w.status, w.reason, w.assigned_to, coalesce(nullif(u.display_name, ''), u.username, ''), "
    "w.due_at, w.instructions, w.notes, w.remarks, w.minutes_spent, w.spare_parts, "
    "w.created_by, w.created_at, w.updated_at, w.started_at, w.completed_at, w.completed_by "
    "FROM maintenance_work_orders w LEFT JOIN users u ON u.id = w.assigned_to ";

// A date outside the server's range (written by another program) shows as none, so the
// order stays in its list and can be given a date again.
kel::Err scanWO(const store::Row& r, WallTime now, WorkOrder& o, store::UnreadableRows& unread) {
  // spare_parts can be NULL, which becomes an empty list below.
  std::optional<std::vector<std::string>> parts;
  store::LenientTime due, created, updated, started, completed;
  if (kel::Err e = r.Scan(o.ID, o.MachineID, o.MachineName, o.PlanID, o.Title, o.Kind, o.Priority,
                          o.Status, o.Reason, o.AssignedTo, o.AssignedToName, due, o.Instructions,
                          o.Notes, o.Remarks, o.MinutesSpent, parts, o.CreatedBy, created, updated,
                          started, completed, o.CompletedBy))
    return e;
  o.DueAt = detail::instant(due, "dueAt", o.ID, unread);
  o.CreatedAt = detail::instant(created, "createdAt", o.ID, unread);
  o.UpdatedAt = detail::instant(updated, "updatedAt", o.ID, unread);
  o.StartedAt = detail::instant(started, "startedAt", o.ID, unread);
  o.CompletedAt = detail::instant(completed, "completedAt", o.ID, unread);
  // Remembers only the three instants SaveWorkOrder writes from the record; created_at is not
  // saved and updated_at is set by the database.
  o.Unread = {!due.Unreadable.empty(), !started.Unreadable.empty(), !completed.Unreadable.empty()};
  o.SpareParts = parts.value_or(std::vector<std::string>{});
  // Needs Status and DueAt filled first. A due date that did not read is none here, so such an
  // order does not count as overdue.
  o.Overdue = Overdue(o.Status, o.DueAt, now);
  return {};
}

}  // namespace

bool ValidStatus(std::string_view s) {
  return s == "open" || s == "in_progress" || s == "done" || s == "cancelled";
}
// An unknown status counts as not closed.
bool Closed(std::string_view s) { return s == "done" || s == "cancelled"; }
// Strictly after: an order is not yet overdue at its exact due time. The OverdueOnly filter in
// ListWorkOrders states the same rule in SQL, so change both together.
bool Overdue(std::string_view status, const std::optional<WallTime>& due, WallTime now) {
  return !Closed(status) && due && now > *due;
}
// From here on both statuses are known and differ. A closed order can only be reopened: done to
// open is allowed, done to cancelled is not.
bool CanMove(std::string_view from, std::string_view to) {
  if (from == to || !ValidStatus(from) || !ValidStatus(to)) return false;
  if (to == "open") return true;
  if (to == "in_progress") return from == "open";
  // Only done and cancelled are left as targets here.
  return from == "open" || from == "in_progress";
}

void WriteJSON(core::JsonWriter& w, const WorkOrder& o) {
  w.BeginObject();
  w.Field("id", o.ID);
  w.Field("machineId", o.MachineID);
  w.Field("machineName", o.MachineName);
  w.Field("planId", o.PlanID);
  w.Field("title", o.Title);
  w.Field("kind", o.Kind);
  w.Field("priority", o.Priority);
  w.Field("status", o.Status);
  w.Field("reason", o.Reason);
  w.Field("assignedTo", o.AssignedTo);
  w.Field("assignedToName", o.AssignedToName);
  w.Field("dueAt", core::FormatOptionalTime(o.DueAt));
  w.Field("instructions", o.Instructions);
  w.Field("notes", o.Notes);
  w.Field("remarks", o.Remarks);
  w.Field("minutesSpent", o.MinutesSpent);
  w.Key("spareParts").BeginArray();
  // The array is written even when there are no parts, so readers need not handle a missing key.
  for (const std::string& p : o.SpareParts) w.String(p);
  w.EndArray();
  w.Field("createdBy", o.CreatedBy);
  w.Field("createdAt", core::FormatOptionalTime(o.CreatedAt));
  w.Field("updatedAt", core::FormatOptionalTime(o.UpdatedAt));
  w.Field("startedAt", core::FormatOptionalTime(o.StartedAt));
  w.Field("completedAt", core::FormatOptionalTime(o.CompletedAt));
  w.Field("completedBy", o.CompletedBy);
  w.Field("overdue", o.Overdue);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const NewWorkOrder& o) {
  w.BeginObject();
  w.Field("machineId", o.MachineID);
  w.Field("title", o.Title);
  w.Field("kind", o.Kind);
  w.Field("priority", o.Priority);
  w.Field("assignedTo", o.AssignedTo);
  w.Field("dueAt", core::FormatOptionalTime(o.DueAt));
  w.Field("notes", o.Notes);
  w.EndObject();
}

Result<std::vector<WorkOrder>> ListWorkOrders(const core::Context& ctx, store::Q& q,
                                              const WorkOrderFilter& f, const core::Clock& clock) {
  const WallTime now = clock.Now();
  // The constant condition lets every filter be added with a leading AND.
  std::string sql = std::string(kSelect) + "WHERE true";
  store::Args args;
  // The value is pushed first, so args.size() is its 1-based placeholder number: the first filter
  // used becomes $1, the second $2. Values travel as arguments and only the fixed condition text
  // enters the SQL.
  auto add = [&](std::string_view cond, store::Arg a) {
    args.push_back(std::move(a));
    sql += " AND " + fmt::format(fmt::runtime(std::string(cond)), args.size());
  };
  // No statuses means no filter; ANY of an empty array would match no row.
  if (!f.Statuses.empty()) add("w.status = ANY(${})", f.Statuses);
  if (f.MachineID >= 1) add("w.machine_id = ${}", f.MachineID);
  if (f.PlanID > 0) add("w.plan_id = ${}", f.PlanID);
  if (!f.Kind.empty()) add("w.kind = ${}", f.Kind);
  if (f.AssigneeID > 0) add("w.assigned_to = ${}", f.AssigneeID);
  // Uses the same now as scanWO, so the filter and the Overdue field agree. Undated orders drop
  // out, since a comparison with NULL is not true.
  if (f.OverdueOnly) add("w.status IN ('open','in_progress') AND w.due_at < ${}", now);
  // A default WallTime means no bound. From is inclusive and To exclusive, so adjoining ranges do
  // not share an order.
  if (f.From != WallTime{}) add("w.created_at >= ${}", f.From);
  if (f.To != WallTime{}) add("w.created_at < ${}", f.To);
  // For example 0 and 5000 both become 2000, while 1 stays 1.
  const int limit = f.Limit < 1 || f.Limit > kMaxList ? kMaxList : f.Limit;
  // Open orders come first, by due time with undated ones last. For closed orders the CASE gives
  // NULL, so they fall through to newest created first. The id settles ties and keeps the order
  // stable.
  sql += fmt::format(
      " ORDER BY (w.status IN ('open','in_progress')) DESC, CASE WHEN w.status IN "
      "('open','in_progress') THEN w.due_at END ASC NULLS LAST, w.created_at DESC, w.id DESC "
      "LIMIT {}",
      limit);
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return rows.err();
  std::vector<WorkOrder> out;
  store::UnreadableRows unread("work orders");
  while (rows->Next()) {
    WorkOrder o;
    if (kel::Err e = scanWO(rows->Current(), now, o, unread)) return e;
    out.push_back(std::move(o));
  }
  // Next also ends the loop when reading fails; without this check a broken read would pass for a
  // short list.
  if (kel::Err e = rows->Error()) return e;
  unread.Log(ctx);
  return out;
}

kel::Err GetWorkOrder(const core::Context& ctx, store::Q& q, int64_t id, bool forUpdate,
                      WorkOrder& out, const core::Clock& clock) {
  const WallTime now = clock.Now();
  // The lock names w because PostgreSQL refuses FOR UPDATE on the nullable side of an outer join.
  // It lasts until the transaction ends, so it protects a later save only when both run in one
  // transaction.
  store::RowResult r = q.QueryRow(
      ctx, std::string(kSelect) + "WHERE w.id = $1" + (forUpdate ? " FOR UPDATE OF w" : ""), {id});
  if (r.Error()) return r.Error();
  if (!r.Found()) return store::NotFound();
  store::UnreadableRows unread("work order");
  kel::Err e = scanWO(r.Current(), now, out, unread);
  unread.Log(ctx);
  return e;
}

// Selecting from machines copies the machine's name into the order in the same statement, and
// checks that the machine exists: with no match nothing is inserted and no id comes back. The
// status is not given, so the column's default applies.
Result<int64_t> CreateWorkOrder(const core::Context& ctx, store::Q& q, const NewWorkOrder& n) {
  store::RowResult r = q.QueryRow(
      ctx,
      "INSERT INTO maintenance_work_orders (machine_id, machine_name, plan_id, title, kind, "
      "priority, reason, assigned_to, due_at, instructions, notes, created_by) SELECT m.id, "
      "m.name, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11 FROM machines m WHERE m.id = $1 "
      "RETURNING id",
      {n.MachineID, n.PlanID, n.Title, n.Kind, n.Priority, n.Reason, n.AssignedTo, n.DueAt,
       n.Instructions, n.Notes, n.CreatedBy});
  if (r.Error()) return r.Error();
  if (!r.Found()) return core::FieldErr("VALIDATION_FAILED", "machineId", "No such machine");
  int64_t id = 0;
  if (kel::Err e = r.Scan(id)) return e;
  return id;
}

kel::Err SaveWorkOrder(const core::Context& ctx, store::Q& q, const WorkOrder& o) {
  // A date that did not read is kept as stored until the order is given one or cleared.
  const bool keepDue = o.Unread.Due && !o.DueAt;
  // If started_at did not read and StartedAt is still none, $15 is true and the column keeps its
  // value. Setting StartedAt writes the new one; to clear the column on purpose, the caller must
  // also reset the Unread flag.
  const bool keepStarted = o.Unread.Started && !o.StartedAt;
  const bool keepCompleted = o.Unread.Completed && !o.CompletedAt;
  // The right-hand sides see the row as it was, so due_at is compared before it changes.
  // overdue_notified stays true only while the due time is the same, two NULLs counting as equal;
  // this statement never turns it on.
  auto r = q.Exec(
      ctx,
      "UPDATE maintenance_work_orders SET title = $2, priority = $3, status = $4, assigned_to = "
      "$5, overdue_notified = overdue_notified AND ($14 OR due_at IS NOT DISTINCT FROM "
      "$6::timestamptz), due_at = CASE WHEN $14 THEN due_at ELSE $6 END, notes = $7, remarks = "
      "$8, minutes_spent = $9, spare_parts = $10::text[], started_at = CASE WHEN $15 THEN "
      "started_at ELSE $11 END, completed_at = CASE WHEN $16 THEN completed_at ELSE $12 END, "
      "completed_by = $13, updated_at = now() WHERE id = $1",
      {o.ID, o.Title, o.Priority, o.Status, o.AssignedTo, o.DueAt, o.Notes, o.Remarks,
       o.MinutesSpent, o.SpareParts, o.StartedAt, o.CompletedAt, o.CompletedBy, keepDue,
       keepStarted, keepCompleted});
  return r ? kel::Err() : r.err();
}

void WriteJSON(core::JsonWriter& w, const PeriodCount& c) {
  w.BeginObject();
  w.Field("start", core::FormatTime(c.Start));
  w.Field("label", c.Label);
  w.Field("raised", c.Raised);
  w.Field("done", c.Done);
  w.Field("doneLate", c.DoneLate);
  w.Field("overdue", c.Overdue);
  w.Field("cancelled", c.Cancel);
  w.Field("minutes", c.Minutes);
  w.EndObject();
}

Result<std::vector<PeriodCount>> Summary(const core::Context& ctx, store::Q& q,
                                         std::string_view bucket, WallTime from, WallTime to,
                                         int64_t machineID, const date::time_zone* loc,
                                         const core::Clock& clock) {
  if (bucket != "day" && bucket != "week" && bucket != "month")
    return core::FieldErr("VALIDATION_FAILED", "bucket", "Group by day, week or month");
  // Callers may leave the zone out; periods start at local midnight, so the zone decides which day
  // an order near midnight falls in.
  if (!loc) {
    auto z = aggregate::LocalZone();
    if (!z) return z.err();
    loc = *z;
  }
  const aggregate::Bucketer b = aggregate::NewBucketer(std::string(bucket), loc, {});
  const WallTime now = clock.Now();
  // ORDER BY ref is what makes the grouping below work. A machineID of 0 or less switches the
  // machine condition off.
  auto rows = q.Query(ctx,
                      "SELECT coalesce(due_at, created_at) AS ref, status, due_at, completed_at, "
                      "coalesce(minutes_spent, 0) FROM maintenance_work_orders WHERE "
                      "coalesce(due_at, created_at) >= $1 AND coalesce(due_at, created_at) < $2 "
                      "AND ($3 <= 0 OR machine_id = $3) ORDER BY ref",
                      {from, to, machineID});
  if (!rows) return rows.err();
  std::vector<PeriodCount> out;
  while (rows->Next()) {
    WallTime ref;
    std::string status;
    std::optional<WallTime> due;
    store::LenientTime completed;  // outside the range: counted as done without a time
    int minutes = 0;
    if (kel::Err e = rows->Scan(ref, status, due, completed, minutes)) return e;
    const std::optional<WallTime>& done = completed.Value;
    auto [start, label] = b.Start(ref);
    // Rows arrive in time order, so comparing with the last period is enough. By month, orders of
    // 10 January, 11 January and 3 February give two entries.
    if (out.empty() || out.back().Start != start) out.push_back(PeriodCount{start, label});
    PeriodCount& c = out.back();
    // Counts every order of the period; one that is open and not overdue appears in this number
    // only.
    ++c.Raised;
    if (status == "done") {
      ++c.Done;
      c.Minutes += minutes;
      // A late order is counted in Done as well. Without both times, or when finished exactly at
      // the due time, it is not late.
      if (due && done && *done > *due) ++c.DoneLate;
    } else if (status == "cancelled") {
      ++c.Cancel;
    } else if (Overdue(status, due, now)) {
      ++c.Overdue;
    }
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

}  // namespace kel::maintenance
