/*
 * Decides when a maintenance plan is due and moves plans between checked input, database rows and
 * JSON. Input is meant to pass through PlanInput::Normalize before CreatePlan or UpdatePlan, which
 * store what they are given without checking it. Both read paths share one SELECT and one scan
 * function, and the scan ends by evaluating the due state, so Due is computed on reading and not
 * stored. A plan's cycle is held in last_done_at, the two usage figures and usage_checked_at; the
 * statements that start a new cycle change them together in one UPDATE.
 */
#include "internal/maintenance/plans.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <cmath>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/maintenance/instants.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::maintenance {

using namespace std::chrono_literals;

namespace {

// Without a zone the server's own is used, or UTC if that cannot be found. It is looked up once
// and kept, so a change of the server's zone takes effect only after a restart.
const date::time_zone* zoneOr(const date::time_zone* loc) {
  if (loc) return loc;
  static const date::time_zone* local = [] {
    auto z = aggregate::LocalZone();
    return z ? *z : date::locate_zone("UTC");
  }();
  return local;
}

kel::Err invalid(std::string field, std::string message) {
  return core::FieldErr("VALIDATION_FAILED", std::move(field), std::move(message));
}

// 3600 seconds times 1e9 nanoseconds.
constexpr double kNsPerHour = 3.6e12;

}  // namespace

bool ValidPriority(std::string_view p) {
  return p == "low" || p == "medium" || p == "high" || p == "critical";
}
bool ValidUnit(std::string_view u) { return u == "day" || u == "week" || u == "month"; }
int StateRank(std::string_view s) { return s == "due" ? 2 : s == "due_soon" ? 1 : 0; }

// Works on the local date and the time of day separately, so a plan done at 08:00 falls due at
// 08:00 even when a clock change makes a day 23 or 25 hours long. A negative n goes back, which
// Evaluate uses for the lead.
WallTime AddInterval(WallTime t, int n, std::string_view unit, const date::time_zone* loc) {
  loc = zoneOr(loc);
  const auto lt = loc->to_local(t);
  const auto day = date::floor<date::days>(lt);
  const auto tod = lt - day;
  date::local_days target;
  if (unit == "month") {
    const date::year_month_day ymd(day);
    // Moves the month first and then counts the day from its first, since the same day may not
    // exist there. 31 January plus one month is 1 February plus 30 days: 3 March, or 2 March in a
    // leap year.
    const date::year_month ym = date::year_month(ymd.year(), ymd.month()) + date::months(n);
    target = date::local_days(ym / date::day(1)) + date::days(static_cast<unsigned>(ymd.day()) - 1);
  } else {
    target = day + date::days(unit == "week" ? 7 * n : n);
  }
  // Past the range (a long interval from a late date) the count of nanoseconds would wrap:
  // the range's end stands in. A day's margin leaves room for the zone's offset.
  using std::chrono::duration_cast;
  constexpr date::days first = duration_cast<date::days>(core::kTimeRangeStart.time_since_epoch());
  constexpr date::days end = duration_cast<date::days>(core::kTimeRangeEnd.time_since_epoch());
  // Both range tests compare whole days, before target and tod are added in the finer unit,
  // because that sum is what could overflow.
  if (target.time_since_epoch() <= first) return core::kTimeRangeStart;
  if (target.time_since_epoch() >= end - date::days(1))
    return core::ClampToTimeRange(core::kTimeRangeEnd);
  const auto local = target + tod;
  // The first offset is the one in force before a gap (so the wall time moves forward by
  // the gap) and the earlier of two for a repeated time.
  const date::local_info li = loc->get_info(date::floor<std::chrono::seconds>(local));
  // 02:30 in Berlin's spring gap less the earlier offset of one hour is 01:30 UTC, shown as 03:30
  // on the local clock. In autumn the repeated 02:30 less two hours is 00:30 UTC, the first of the
  // two.
  return WallTime(local.time_since_epoch() - li.first.offset);
}

// Checks calendar, hours and count in that order. The strongest state wins and, between equals,
// the first reason stays: calendar due soon with hours due gives due/hours, while calendar and
// count both due gives due/calendar. NextDueAt is the earliest time offered, whichever trigger set
// the state.
DueState Trigger::Evaluate(WallTime now) const {
  DueState d;
  auto setDue = [&](std::string_view why) {
    // Replaces ok and due_soon, but not an earlier due, whose reason is kept.
    if (StateRank(d.State) < 2) {
      d.State = "due";
      d.Reason = std::string(why);
    }
  };
  auto setSoon = [&](std::string_view why) {
    if (StateRank(d.State) == 0) {
      d.State = "due_soon";
      d.Reason = std::string(why);
    }
  };
  auto offer = [&](WallTime t) {
    // Keeps the earliest offer, so the order of the triggers does not matter here.
    if (!d.NextDueAt || t < *d.NextDueAt) d.NextDueAt = t;
  };
  // A plan without a last service has no date to count from, so its calendar trigger stays silent
  // while hours and count still apply.
  if (IntervalN && IntervalUnit && *IntervalN > 0 && LastDoneAt) {
    const WallTime next = AddInterval(*LastDoneAt, *IntervalN, *IntervalUnit, Loc);
    offer(next);
    // Due from the exact instant on. The lead goes back in local calendar days: due 31 March with
    // 5 lead days is due soon from 26 March. With a lead of 0 the two limits coincide and the
    // state goes straight from ok to due.
    if (!(now < next))
      setDue("calendar");
    else if (!(now < AddInterval(next, -LeadDays, "day", Loc)))
      setSoon("calendar");
  }
  if (RunHours && *RunHours > 0) {
    const double left = *RunHours - HoursUsed;
    // Goes negative past the limit: 512 hours used of 500 gives -12.
    d.HoursLeft = left;
    if (left <= 0) {
      setDue("hours");
      // The moment the limit was crossed is not known, so now stands in, and NextDueAt moves along
      // with each evaluation.
      offer(now);
    } else {
      // With 480 of 500 hours used, 20 are left, so a lead of 24 makes the plan due soon.
      if (LeadHours >= left) setSoon("hours");
      // The earliest possible time, as if the machine ran without a break: 20 hours left gives now
      // plus 20 hours. Normalize caps the limit at 1,000,000 hours, which is 3.6e18 nanoseconds
      // and fits int64_t (about 9.2e18); a higher cap would need this conversion checked again.
      offer(now + std::chrono::nanoseconds(static_cast<int64_t>(left * kNsPerHour)));
    }
  }
  if (CountLimit && *CountLimit > 0) {
    const double left = *CountLimit - CountUsed;
    d.CountLeft = left;
    if (left <= 0) {
      setDue("count");
      offer(now);
    } else if (LeadCount >= left) {
      // A count has no rate to project from, so it offers no time until it is due.
      setSoon("count");
    }
  }
  return d;
}

void WriteJSON(core::JsonWriter& w, const DueState& d) {
  w.BeginObject();
  w.Field("state", d.State);
  w.Field("reason", d.Reason);
  w.Field("nextDueAt", core::FormatOptionalTime(d.NextDueAt));
  w.Field("hoursLeft", d.HoursLeft);
  w.Field("countLeft", d.CountLeft);
  w.EndObject();
}

// Leaves Loc unset, so Evaluate uses the server's zone unless the caller sets another on the
// result.
Trigger Plan::Trigger() const {
  // Inside this method the plain name Trigger means the method itself, so the type needs its
  // namespace.
  maintenance::Trigger t;
  t.IntervalN = IntervalN;
  t.IntervalUnit = IntervalUnit;
  t.RunHours = RunHours;
  t.CountLimit = CountLimit;
  t.LeadDays = LeadDays;
  t.LastDoneAt = LastDoneAt;
  t.LeadHours = LeadHours;
  t.LeadCount = LeadCount;
  t.HoursUsed = HoursUsed;
  t.CountUsed = CountUsed;
  return t;
}

void WriteJSON(core::JsonWriter& w, const Plan& p) {
  w.BeginObject();
  w.Field("id", p.ID);
  w.Field("machineId", p.MachineID);
  w.Field("machineName", p.MachineName);
  w.Field("task", p.Task);
  w.Field("instructions", p.Instructions);
  w.Field("priority", p.Priority);
  w.Field("enabled", p.Enabled);
  // The key matches the one PlanInput writes, although the field here is named IntervalN.
  w.Field("intervalCount", p.IntervalN);
  w.Field("intervalUnit", p.IntervalUnit);
  w.Field("runHours", p.RunHours);
  w.Field("runTagId", p.RunTagID);
  w.Field("runTagName", p.RunTagName);
  w.Field("countLimit", p.CountLimit);
  w.Field("countTagId", p.CountTagID);
  w.Field("countTagName", p.CountTagName);
  w.Field("leadDays", p.LeadDays);
  w.Field("leadHours", p.LeadHours);
  w.Field("leadCount", p.LeadCount);
  w.Field("assignTo", p.AssignTo);
  w.Field("assignToName", p.AssignToName);
  w.Field("lastDoneAt", core::FormatOptionalTime(p.LastDoneAt));
  w.Field("hoursUsed", p.HoursUsed);
  w.Field("countUsed", p.CountUsed);
  w.Field("usageCheckedAt", core::FormatOptionalTime(p.UsageChecked));
  w.Field("usageError", p.UsageError);
  w.Field("createdAt", core::FormatOptionalTime(p.CreatedAt));
  w.Field("updatedAt", core::FormatOptionalTime(p.UpdatedAt));
  w.Key("due");
  WriteJSON(w, p.Due);
  w.Field("openWorkOrderId", p.OpenWorkOrderID);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const PlanInput& p) {
  w.BeginObject();
  w.Field("machineId", p.MachineID);
  w.Field("task", p.Task);
  w.Field("instructions", p.Instructions);
  w.Field("priority", p.Priority);
  w.Field("enabled", p.Enabled);
  w.Field("intervalCount", p.IntervalCount);
  w.Field("intervalUnit", p.IntervalUnit);
  w.Field("runHours", p.RunHours);
  w.Field("runTagId", p.RunTagID);
  w.Field("countLimit", p.CountLimit);
  w.Field("countTagId", p.CountTagID);
  w.Field("leadDays", p.LeadDays);
  w.Field("leadHours", p.LeadHours);
  w.Field("leadCount", p.LeadCount);
  w.Field("assignTo", p.AssignTo);
  w.Field("lastDoneAt", core::FormatOptionalTime(p.LastDoneAt));
  w.EndObject();
}

// --- Checks --------------------------------------------------------------------------

kel::Err PlanInput::Normalize(const core::Context& ctx, store::Q& q) {
  // Trimmed before the rules run, so a task of nothing but spaces counts as empty and is refused.
  Task = std::string(core::TrimSpace(Task));
  Instructions = std::string(core::TrimSpace(Instructions));
  if (Priority.empty()) Priority = "medium";
  // An empty unit and a zero count both mean not set. Clearing them first lets the pair 0 and ""
  // pass as no calendar trigger; left in place, the zero would fail the range rule.
  if (IntervalUnit && IntervalUnit->empty()) IntervalUnit.reset();
  if (IntervalCount && *IntervalCount == 0) IntervalCount.reset();
  // Zero switches the trigger off, and its tag goes with it.
  if (RunHours && *RunHours == 0) {
    RunHours.reset();
    RunTagID.reset();
  }
  if (CountLimit && *CountLimit == 0) {
    CountLimit.reset();
    CountTagID.reset();
  }
  // The rules hold no state, so plain function pointers do. Their order decides which message is
  // shown when several are broken.
  struct rule {
    bool (*broken)(const PlanInput&);
    std::string_view field, message;
  };
  static const rule rules[] = {
      {[](const PlanInput& p) { return p.MachineID < 1; }, "machineId", "Choose the machine"},
      {[](const PlanInput& p) { return p.Task.empty() || p.Task.size() > 120; }, "task",
       "Name the task in 1 to 120 characters"},
      {[](const PlanInput& p) { return p.Instructions.size() > 4000; }, "instructions",
       "Instructions can be at most 4000 characters"},
      {[](const PlanInput& p) { return !ValidPriority(p.Priority); }, "priority",
       "Priority is low, medium, high or critical"},
      {[](const PlanInput& p) { return p.IntervalCount.has_value() != p.IntervalUnit.has_value(); },
       "intervalCount", "Give the calendar interval as a number of days, weeks or months"},
      {[](const PlanInput& p) {
         return p.IntervalCount && (*p.IntervalCount < 1 || *p.IntervalCount > 1000);
       },
       "intervalCount", "The interval is 1 to 1000"},
      {[](const PlanInput& p) { return p.IntervalUnit && !ValidUnit(*p.IntervalUnit); },
       "intervalUnit", "The interval is in days, weeks or months"},
      {[](const PlanInput& p) {
         // Written as !(x >= 0) because every comparison with NaN is false: x < 0 would let NaN
         // through. The count and lead rules use the same form.
         return p.RunHours && (!(*p.RunHours >= 0) || *p.RunHours > 1'000'000);
       },
       "runHours", "Running hours are 1 to 1,000,000"},
      {[](const PlanInput& p) { return p.RunHours && !p.RunTagID; }, "runTagId",
       "Choose the machine's running (on/off) tag to count hours"},
      {[](const PlanInput& p) {
         return p.CountLimit && (!(*p.CountLimit >= 0) || *p.CountLimit > 1e12);
       },
       "countLimit", "The count must be positive"},
      {[](const PlanInput& p) { return p.CountLimit && !p.CountTagID; }, "countTagId",
       "Choose the counter tag (parts, strokes, cycles)"},
      {[](const PlanInput& p) { return !p.IntervalCount && !p.RunHours && !p.CountLimit; },
       "intervalCount", "Set at least one of: calendar interval, running hours, count"},
      {[](const PlanInput& p) { return p.LeadDays < 0 || p.LeadDays > 365; }, "leadDays",
       "The lead is 0 to 365 days"},
      {[](const PlanInput& p) {
         // The lead must be strictly smaller: a lead of 100 on a 100 hour limit would make the
         // plan due soon from its first hour.
         return !(p.LeadHours >= 0) || (p.RunHours && !(p.LeadHours < *p.RunHours));
       },
       "leadHours", "The lead in hours must be less than the running hours"},
      {[](const PlanInput& p) {
         return !(p.LeadCount >= 0) || (p.CountLimit && !(p.LeadCount < *p.CountLimit));
       },
       "leadCount", "The lead count must be less than the count"},
  };
  for (const rule& r : rules)
    if (r.broken(*this)) return invalid(std::string(r.field), std::string(r.message));
  // Clears what belongs to unused triggers. This comes after the rules, so a negative lead is
  // refused even when its trigger is off.
  if (!RunHours) {
    RunTagID.reset();
    LeadHours = 0;
  }
  if (!CountLimit) {
    CountTagID.reset();
    LeadCount = 0;
  }
  if (!IntervalCount) LeadDays = 0;

  // The database is asked only once the input has passed the checks that need no query.
  int64_t n = 0;
  if (kel::Err e =
          q.QueryRow(ctx, "SELECT count(*) FROM machines WHERE id = $1", {MachineID}).Scan(n))
    return e;
  if (n == 0) return invalid("machineId", "No such machine");
  // An unknown tag sets ours to false and is no error, so it gets the same message as another
  // machine's tag. Only a failed query is returned as an error.
  auto tagOf = [&](int64_t id, std::string& type, bool& ours) -> kel::Err {
    int64_t machine = 0;
    kel::Err e = q.QueryRow(ctx, "SELECT machine_id, data_type FROM tags WHERE id = $1", {id})
                     .Scan(machine, type);
    if (kel::Is(e, store::NoRows())) {
      ours = false;
      return {};
    }
    if (e) return e;
    ours = machine == MachineID;
    return {};
  };
  if (RunTagID) {
    std::string type;
    bool ours = false;
    if (kel::Err e = tagOf(*RunTagID, type, ours)) return e;
    if (!ours) return invalid("runTagId", "Choose a tag of this machine");
    if (type != "BOOL") return invalid("runTagId", "The running tag must be an on/off (BOOL) tag");
  }
  if (CountTagID) {
    std::string type;
    bool ours = false;
    if (kel::Err e = tagOf(*CountTagID, type, ours)) return e;
    if (!ours) return invalid("countTagId", "Choose a tag of this machine");
    if (type == "BOOL" || type == "STRING")
      return invalid("countTagId", "The counter must be a number tag");
  }
  if (AssignTo) return CheckAssignee(ctx, q, *AssignTo, "assignTo");
  return {};
}

kel::Err CheckAssignee(const core::Context& ctx, store::Q& q, int64_t userID,
                       std::string_view field) {
  std::string role;
  bool disabled = false;
  kel::Err e = q.QueryRow(ctx, "SELECT role, disabled FROM users WHERE id = $1", {userID})
                   .Scan(role, disabled);
  // A missing user is the caller's mistake and is reported on the field; other query errors are
  // passed on unchanged.
  if (kel::Is(e, store::NoRows())) return invalid(std::string(field), "No such user");
  if (e) return e;
  if (disabled || role == "viewer")
    return invalid(std::string(field),
                   "Assign the work to an enabled operator, supervisor or administrator");
  return {};
}

// --- Storage ---------------------------------------------------------------------------

namespace {

// The column order must match the Scan in scanPlan. The joins to tags and users may find nothing,
// so coalesce turns their names into empty text that fits a plain string. A user without a display
// name is shown by username. The last column is the lowest id among the plan's open or in-progress
// orders, null if there is none. The trailing space lets callers append WHERE or ORDER BY.
constexpr std::string_view kPlanSelect =
    "SELECT p.id, p.machine_id, m.name, p.task, p.instructions, p.priority, p.enabled, "
    "p.interval_count, p.interval_unit, p.run_hours, p.run_tag_id, coalesce(rt.name, ''), "
    "p.count_limit, p.count_tag_id, coalesce(ct.name, ''), p.lead_days, p.lead_hours, "
    "p.lead_count, p.assign_to, coalesce(nullif(u.display_name, ''), u.username, ''), "
    "p.last_done_at, p.hours_used, p.count_used, p.usage_checked_at, p.usage_error, "
    "p.created_at, p.updated_at, (SELECT w.id FROM maintenance_work_orders w WHERE w.plan_id = "
    "p.id AND w.status IN ('open', 'in_progress') ORDER BY w.id LIMIT 1) "
    "FROM maintenance_plans p JOIN machines m ON m.id = p.machine_id "
    "LEFT JOIN tags rt ON rt.id = p.run_tag_id LEFT JOIN tags ct ON ct.id = p.count_tag_id "
    "LEFT JOIN users u ON u.id = p.assign_to ";

// A plan whose last service lies outside the server's range reads without it: it has no
// calendar date to fall due by, and a person can give it one again.
kel::Err scanPlan(const store::Row& r, WallTime now, Plan& p, store::UnreadableRows& unread) {
  // Read leniently, so that one stored instant out of range does not fail the whole row.
  // detail::instant below turns each into an optional.
  store::LenientTime done, checked, created, updated;
  if (kel::Err e = r.Scan(p.ID, p.MachineID, p.MachineName, p.Task, p.Instructions, p.Priority,
                          p.Enabled, p.IntervalN, p.IntervalUnit, p.RunHours, p.RunTagID,
                          p.RunTagName, p.CountLimit, p.CountTagID, p.CountTagName, p.LeadDays,
                          p.LeadHours, p.LeadCount, p.AssignTo, p.AssignToName, done, p.HoursUsed,
                          p.CountUsed, checked, p.UsageError, created, updated, p.OpenWorkOrderID))
    return e;
  p.LastDoneAt = detail::instant(done, "lastDoneAt", p.ID, unread);
  p.UsageChecked = detail::instant(checked, "usageCheckedAt", p.ID, unread);
  p.CreatedAt = detail::instant(created, "createdAt", p.ID, unread);
  p.UpdatedAt = detail::instant(updated, "updatedAt", p.ID, unread);
  // Has to come last, because it reads the last service and usage filled in above.
  p.Due = p.Trigger().Evaluate(now);
  return {};
}

}  // namespace

Result<std::vector<Plan>> ListPlans(const core::Context& ctx, store::Q& q, int64_t machineID,
                                    const core::Clock& clock) {
  // One instant for the whole list, so all its plans are judged at the same time.
  const WallTime now = clock.Now();
  std::string sql(kPlanSelect);
  store::Args args;
  if (machineID > 0) {
    sql += "WHERE p.machine_id = $1 ";
    args.emplace_back(machineID);
  }
  // The id settles ties between equal names, which keeps the order stable from call to call.
  sql += "ORDER BY lower(m.name), lower(p.task), p.id";
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return rows.err();
  std::vector<Plan> out;
  store::UnreadableRows unread("maintenance plans");
  while (rows->Next()) {
    Plan p;
    if (kel::Err e = scanPlan(rows->Current(), now, p, unread)) return e;
    out.push_back(std::move(p));
  }
  // The loop also ends when reading fails, so without this test a list cut short would look
  // complete.
  if (kel::Err e = rows->Error()) return e;
  unread.Log(ctx);
  return out;
}

kel::Err GetPlan(const core::Context& ctx, store::Q& q, int64_t id, Plan& out,
                 const core::Clock& clock) {
  const WallTime now = clock.Now();
  store::RowResult r = q.QueryRow(ctx, std::string(kPlanSelect) + "WHERE p.id = $1", {id});
  // A failed query and a missing plan are told apart: the first keeps its own error, the second
  // becomes NotFound.
  if (r.Error()) return r.Error();
  if (!r.Found()) return store::NotFound();
  store::UnreadableRows unread("maintenance plan");
  kel::Err e = scanPlan(r.Current(), now, out, unread);
  // Logged before returning, even when the scan failed. On an error, out may be partly filled.
  unread.Log(ctx);
  return e;
}

Result<int64_t> CreatePlan(const core::Context& ctx, store::Q& q, const PlanInput& in,
                           const core::Clock& clock) {
  int64_t id = 0;
  // Without a last service the plan counts from now, so a new 7 day plan first falls due in a week
  // and not at once. The usage columns are not named and start at the table's defaults.
  kel::Err e =
      q.QueryRow(ctx,
                 "INSERT INTO maintenance_plans (machine_id, task, instructions, priority, "
                 "enabled, interval_count, interval_unit, run_hours, run_tag_id, count_limit, "
                 "count_tag_id, lead_days, lead_hours, lead_count, assign_to, last_done_at) "
                 "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) "
                 "RETURNING id",
                 {in.MachineID, in.Task, in.Instructions, in.Priority, in.Enabled.value_or(true),
                  in.IntervalCount, in.IntervalUnit, in.RunHours, in.RunTagID, in.CountLimit,
                  in.CountTagID, in.LeadDays, in.LeadHours, in.LeadCount, in.AssignTo,
                  in.LastDoneAt.value_or(clock.Now())})
          .Scan(id);
  if (e) return e;
  return id;
}

kel::Err UpdatePlan(const core::Context& ctx, store::Q& q, int64_t id, const PlanInput& in) {
  // A null $17 keeps the last service and the usage. A date equal to the stored one changes
  // nothing either, so saving a form unaltered does not restart the cycle; a different one zeroes
  // the usage and measures from the moment of the update. IS DISTINCT FROM also treats a stored
  // null as different. All right-hand sides see the old row, so setting last_done_at last is not
  // what makes this work. An absent Enabled stores true, even for a disabled plan.
  auto r = q.Exec(
      ctx,
      "UPDATE maintenance_plans SET machine_id = $2, task = $3, instructions = $4, priority = $5, "
      "enabled = $6, interval_count = $7, interval_unit = $8, run_hours = $9, run_tag_id = $10, "
      "count_limit = $11, count_tag_id = $12, lead_days = $13, lead_hours = $14, lead_count = "
      "$15, assign_to = $16, updated_at = now(), "
      "hours_used = CASE WHEN $17::timestamptz IS NOT NULL AND $17::timestamptz IS DISTINCT FROM "
      "last_done_at THEN 0 ELSE hours_used END, "
      "count_used = CASE WHEN $17::timestamptz IS NOT NULL AND $17::timestamptz IS DISTINCT FROM "
      "last_done_at THEN 0 ELSE count_used END, "
      "usage_checked_at = CASE WHEN $17::timestamptz IS NOT NULL AND $17::timestamptz IS DISTINCT "
      "FROM last_done_at THEN now() ELSE usage_checked_at END, "
      "last_done_at = coalesce($17::timestamptz, last_done_at) WHERE id = $1",
      {id, in.MachineID, in.Task, in.Instructions, in.Priority, in.Enabled.value_or(true),
       in.IntervalCount, in.IntervalUnit, in.RunHours, in.RunTagID, in.CountLimit, in.CountTagID,
       in.LeadDays, in.LeadHours, in.LeadCount, in.AssignTo, in.LastDoneAt});
  if (!r) return r.err();
  // No row matched, so there is no plan with this id.
  if (r->rowsAffected == 0) return store::NotFound();
  return {};
}

kel::Err DeletePlan(const core::Context& ctx, store::Q& q, int64_t id) {
  auto r = q.Exec(ctx, "DELETE FROM maintenance_plans WHERE id = $1", {id});
  if (!r) return r.err();
  if (r->rowsAffected == 0) return store::NotFound();
  return {};
}

// With at 10:00 and the last check at 12:00, measuring goes on from 12:00; with at 14:00 it starts
// there. The check never moves back, so a stretch already measured is not counted into the new
// cycle. PostgreSQL's greatest ignores nulls, so a plan not yet checked takes at.
kel::Err RestartPlan(const core::Context& ctx, store::Q& q, int64_t id, WallTime at) {
  auto r = q.Exec(ctx,
                  "UPDATE maintenance_plans SET last_done_at = $2, hours_used = 0, count_used = 0, "
                  "usage_checked_at = greatest(usage_checked_at, $2), updated_at = now() WHERE "
                  "id = $1",
                  {id, at});
  if (!r) return r.err();
  if (r->rowsAffected == 0) return store::NotFound();
  return {};
}

}  // namespace kel::maintenance
