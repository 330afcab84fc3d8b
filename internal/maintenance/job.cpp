/*
 * Run calls Tick at a fixed pause, and Tick takes each enabled plan through measuring, judging and
 * raising before it looks for overdue orders. Measuring moves forward in spans, and the stored end
 * of the last span is the shared state: a save counts only if that end is still the one that was
 * read. Trouble with one plan is logged and the others go on, while a failure to list plans or to
 * read overdue orders ends the tick with an error.
 */
#include "internal/maintenance/job.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/history/series.hpp"
#include "internal/maintenance/workorders.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"

namespace kel::maintenance {

using namespace std::chrono_literals;

namespace {

// Measuring stops two minutes before now. A saved span is not loaded again, so a sample logged
// after its span was measured would be lost to the count.
constexpr core::Duration kLate = 2min;

constexpr std::string_view kDeleted =
    "The running or counter tag was deleted; choose another in the plan.";
constexpr std::string_view kNotStored =
    "The tag is not stored in a data table, so its hours or count cannot be measured. Add it to "
    "a data table.";

// Picks the given zone, else the server's, else UTC when the server's cannot be found, so callers
// get a zone to format with.
const date::time_zone* zoneOrCurrentLocal(const date::time_zone* loc) {
  if (loc) return loc;
  auto z = aggregate::LocalZone();
  return z ? *z : date::locate_zone("UTC");
}

std::string localText(WallTime t, const date::time_zone* loc) {
  return date::format("%d %b %Y %H:%M",
                      date::make_zoned(loc, std::chrono::time_point_cast<std::chrono::seconds>(t))
                          .get_local_time());
}

// The database keeps microseconds: a span end kept in memory must compare equal to it.
WallTime micros(WallTime t) { return std::chrono::floor<std::chrono::microseconds>(t); }

std::string jsonText(std::string_view s) {
  std::string out;
  core::JsonWriter w(out);
  w.String(s);
  return out;
}

// The plan's usage as stored could not be read again: it is not judged in this pass.
const kel::Err& unjudged() {
  // One shared error object that serves as a mark: addUsage joins it to the real cause, and Tick
  // finds it again with kel::Is.
  static const kel::Err e = kel::Err::New("not judged in this pass");
  return e;
}

}  // namespace

// With 950 of 1000 pieces the text is "950 of 1000 counted", and with 487.5 of 500 hours "487.5 of
// 500 running hours". Any other reason is described by the interval, such as "every 3 month(s)".
std::string describe(std::string_view reason, const Plan& p) {
  if (reason == "count")
    return fmt::format("{:.0f} of {:.0f} counted", p.CountUsed, p.CountLimit.value_or(0));
  if (reason == "hours")
    return fmt::format("{:.1f} of {:.0f} running hours", p.HoursUsed, p.RunHours.value_or(0));
  return fmt::format("every {} {}(s)", p.IntervalN.value_or(0), p.IntervalUnit.value_or(""));
}

void Job::Run(const core::Context& ctx) const {
  const core::Duration every = Every > core::Duration(0) ? Every : core::Duration(5min);
  for (;;) {
    // An error that comes from shutting down is not logged. Sleep returning false ends the loop.
    if (kel::Err e = Tick(ctx, Clock->Now()); e && !ctx.Done() && Log)
      Log->Warn("maintenance check failed", {{"err", e}});
    if (!Clock->Sleep(ctx, every)) return;
  }
}

kel::Err Job::Tick(const core::Context& ctx, WallTime now) const {
  auto plans = ListPlans(ctx, *DB, 0, *Clock);
  if (!plans) return plans.err();
  for (Plan& p : *plans) {
    if (!p.Enabled) continue;
    // A failed measurement does not stop the plan from being judged on the usage p holds. Only the
    // unjudged mark skips it.
    if (kel::Err e = addUsage(ctx, p, now)) {
      if (Log) Log->Warn("maintenance usage", {{"plan", p.ID}, {"err", e}});
      if (kel::Is(e, unjudged())) continue;
    }
    // Checked after addUsage, so usage keeps growing while an order is open but no second order is
    // raised.
    if (p.OpenWorkOrderID) continue;
    maintenance::Trigger t = p.Trigger();
    t.Loc = Loc;
    p.Due = t.Evaluate(now);
    if (p.Due.State == "ok") continue;
    if (kel::Err e = raise(ctx, p); e && Log)
      Log->Warn("maintenance work order not raised", {{"plan", p.ID}, {"err", e}});
  }
  return overdue(ctx, now);
}

kel::Err Job::addUsage(const core::Context& ctx, Plan& p, WallTime now) const {
  // Without the end of the last measured span (it did not read) nothing is measured; the
  // plan is judged on the usage as stored.
  if (!p.UsageChecked) return {};
  const bool hours = p.RunHours && p.RunTagID;
  const bool counts = p.CountLimit && p.CountTagID;
  // The error text is stored only when neither usage can be measured. A plan with a working hours
  // tag and a missing counter tag goes on with its hours.
  if (!hours && !counts) {
    if (p.RunHours || p.CountLimit)
      return saveUsage(ctx, p, *p.UsageChecked, std::string(kDeleted), 0, 0);
    return {};
  }
  const WallTime end = micros(now - kLate);
  // Leaves out at 0 when the plan has no such limit or tag. A load failure becomes text for the
  // plan's error field, except during shutdown, when it is returned so that it is not stored as a
  // fault of the tag.
  auto measure = [&](const std::optional<double>& limit, const std::optional<int64_t>& tag,
                     std::string_view fn, WallTime from, WallTime to, double& out,
                     std::string& errText) -> kel::Err {
    out = 0;
    if (!limit || !tag) return {};
    auto s = history::Load(ctx, *DB, *tag, from, to);
    if (!s) {
      if (ctx.Done()) return s.err();
      errText = kel::Is(s.err(), history::NotStored()) ? std::string(kNotStored) : s.err().Text();
      return {};
    }
    auto v = aggregate::Total(s->Points, fn, s->MaxGap, from, to);
    // No value, a negative one or NaN becomes 0, so stored usage never shrinks through measuring.
    out = v && *v > 0 ? *v : 0;
    return {};
  };
  // A plan 40 days behind gets 30 one-day spans in this tick and the remaining 10 in the next.
  for (int i = 0; i < kUsageSpans && p.UsageChecked && end > *p.UsageChecked; ++i) {
    const WallTime from = *p.UsageChecked;
    const WallTime to = std::min(end, from + kUsageSpan);
    double h = 0, c = 0;
    std::string errText;
    if (kel::Err e = measure(p.RunHours, p.RunTagID, "runtime", from, to, h, errText)) return e;
    if (kel::Err e = measure(p.CountLimit, p.CountTagID, "delta", from, to, c, errText)) return e;
    // Nothing of the span is kept, not even the half that was measured, and the end stays at from.
    // The next tick measures the whole span again, so no part is counted twice.
    if (!errText.empty()) return saveUsage(ctx, p, from, std::move(errText), 0, 0);
    if (kel::Err e = saveUsage(ctx, p, to, "", h, c)) return e;
    // saveUsage moves UsageChecked in p only when its update hit the row, so a difference here
    // means it did not.
    if (p.UsageChecked != to) {
      // Another writer moved the cycle meanwhile (a reset): no later span is measured,
      // and the plan is judged on what the database holds now.
      if (kel::Err e = GetPlan(ctx, *DB, p.ID, p, *Clock))
        return kel::Err::Wrap(kel::Err::Join({unjudged(), e}), "plan moved meanwhile");
      return {};
    }
  }
  return {};
}

kel::Err Job::saveUsage(const core::Context& ctx, Plan& p, WallTime checked, std::string errText,
                        double hours, double count) const {
  // Skips the write when nothing would change, such as the same tag error on every tick.
  if (hours == 0 && count == 0 && checked == p.UsageChecked && errText == p.UsageError) return {};
  // Adds to the stored numbers, and only while the span end in the row equals the one p was read
  // with. A reset in between makes the update match no row, so old usage does not leak into the
  // new cycle.
  auto r = DB->Exec(ctx,
                    "UPDATE maintenance_plans SET hours_used = hours_used + $2, count_used = "
                    "count_used + $3, usage_checked_at = $4, usage_error = $5 WHERE id = $1 AND "
                    "usage_checked_at = $6",
                    {p.ID, hours, count, checked, errText, p.UsageChecked});
  if (!r) return r.err();
  // No row: another writer moved the cycle since p was read; p stays as it was read.
  if (r->rowsAffected == 0) return {};
  p.HoursUsed += hours;
  p.CountUsed += count;
  p.UsageChecked = checked;
  p.UsageError = std::move(errText);
  return {};
}

kel::Err Job::raise(const core::Context& ctx, const Plan& p) const {
  NewWorkOrder n;
  n.MachineID = p.MachineID;
  n.PlanID = p.ID;
  n.Title = p.Task;
  n.Kind = "preventive";
  n.Priority = p.Priority;
  n.Reason = p.Due.Reason;
  n.AssignedTo = p.AssignTo;
  n.DueAt = p.Due.NextDueAt;
  n.Instructions = p.Instructions;
  n.CreatedBy = "system";
  int64_t id = 0;
  // The order and its audit entry are committed together, and the notice follows only after that,
  // so it cannot name an order that was rolled back.
  kel::Err e = store::InTx(ctx, *DB, [&](store::Tx& tx) -> kel::Err {
    auto made = CreateWorkOrder(ctx, tx, n);
    if (!made) return made.err();
    id = *made;
    store::AuditEvent ev;
    ev.Username = "system";
    ev.Action = "create";
    ev.Entity = "work_order";
    ev.EntityID = std::to_string(id);
    ev.Details = store::AuditDetails{
        {"planId", std::to_string(p.ID)},
        {"machine", jsonText(p.MachineName)},
        {"title", jsonText(p.Task)},
        {"reason", jsonText(p.Due.Reason)},
        {"dueAt", p.Due.NextDueAt ? jsonText(core::FormatTime(*p.Due.NextDueAt)) : "null"},
        {"state", jsonText(p.Due.State)}};
    return store::AppendAudit(ctx, tx, ev);
  });
  if (e) return e;
  if (!Notify) return {};
  const std::string when =
      p.Due.NextDueAt ? localText(*p.Due.NextDueAt, zoneOrCurrentLocal(Loc)) : std::string("now");
  Notify(fmt::format("Maintenance due: {} – {}", p.MachineName, p.Task),
         fmt::format("Work order #{} was raised for {} on {} ({}), due {}.\nPriority: {}.\n", id,
                     p.Task, p.MachineName, describe(p.Due.Reason, p), when, p.Priority));
  return {};
}

kel::Err Job::overdue(const core::Context& ctx, WallTime now) const {
  // Marking and picking happen in one statement, so a later tick does not pick the same orders
  // again. They are marked even when no Notify is set, and rows without a due date do not match.
  auto rows = DB->Query(ctx,
                        "UPDATE maintenance_work_orders SET overdue_notified = true WHERE status "
                        "IN ('open', 'in_progress') AND due_at < $1 AND NOT overdue_notified "
                        "RETURNING id, machine_name, title, due_at",
                        {now});
  if (!rows) return rows.err();
  struct late {
    int64_t id = 0;
    std::string machine, ttl;
    WallTime due;
  };
  std::vector<late> list;
  // An order whose due date does not read (another program wrote it) reads as having none,
  // as in its list, so it gets no notice; the others still get theirs.
  store::UnreadableRows unread("overdue work orders");
  while (rows->Next()) {
    late l;
    store::LenientTime due;
    if (kel::Err e = rows->Scan(l.id, l.machine, l.ttl, due)) return e;
    unread.Blank(due, "dueAt", l.id);
    if (!due.Value) continue;
    l.due = *due.Value;
    list.push_back(std::move(l));
  }
  // Next also ends on a failure, so the error is checked before the list is taken as complete.
  if (kel::Err e = rows->Error()) return e;
  unread.Log(ctx);
  if (!Notify) return {};
  for (const late& l : list)
    Notify(fmt::format("Maintenance overdue: {} – {}", l.machine, l.ttl),
           fmt::format("Work order #{} ({} on {}) was due {} and is not done.\n", l.id, l.ttl,
                       l.machine, localText(l.due, zoneOrCurrentLocal(Loc))));
  return {};
}

}  // namespace kel::maintenance
