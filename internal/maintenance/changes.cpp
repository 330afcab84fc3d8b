// Plan and work-order changes with their audit entries.
#include "internal/maintenance/changes.hpp"

#include <tuple>

#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/audit.hpp"

namespace kel::maintenance {

namespace {

constexpr size_t kMaxTitle = 120;
constexpr size_t kMaxText = 4000;
constexpr size_t kMaxPartLine = 200;
constexpr size_t kMaxParts = 100;
constexpr int kMaxMinutes = 100000;

// Used within the work-order transaction, where returning this error also undoes what was written
// so far.
kel::Err badField(std::string field, std::string message) {
  return core::FieldErr("VALIDATION_FAILED", std::move(field), std::move(message));
}

// Writes through the q it is given. The changes pass their transaction, so a change and its entry
// are kept or dropped together, and an error here must be returned from the InTx callback.
kel::Err appendAudit(const core::Context& ctx, store::Q& q, const Actor& by, std::string action,
                     std::string entity, std::string entityID, store::AuditDetails details) {
  return store::AppendAudit(ctx, q,
                            {.UserID = by.ID,
                             .Username = by.Username,
                             .Action = std::move(action),
                             .Entity = std::move(entity),
                             .EntityID = std::move(entityID),
                             .Details = std::move(details)});
}

kel::Err audit(const core::Context& ctx, store::Q& q, const Actor& by, std::string action,
               std::string entityID, store::AuditDetails details) {
  return appendAudit(ctx, q, by, std::move(action), "work_order", std::move(entityID),
                     std::move(details));
}

}  // namespace

// ---- plans ----

Result<Plan> AddPlan(const core::Context& ctx, store::Q& db, const Actor& by, PlanInput in,
                     const core::Clock& clock) {
  // Normalize comes first, so the plan written and the "after" of the audit entry are the same
  // normalized input.
  if (kel::Err e = in.Normalize(ctx, db)) return e;
  int64_t id = 0;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto made = CreatePlan(ctx, tx, in, clock);
    if (!made) return made.err();
    id = *made;
    return appendAudit(ctx, tx, by, "create", "maintenance_plan", std::to_string(id),
                       {{"after", core::JSONText(in)}});
  });
  if (e) return e;
  Plan p;
  // Read back after the commit to return the plan as stored. An error at this point does not undo
  // the new plan.
  if (kel::Err err = GetPlan(ctx, db, id, p, clock)) return err;
  return p;
}

Result<Plan> ChangePlan(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                        PlanInput in, const core::Clock& clock) {
  Plan before;
  // The old plan is loaded for the audit entry, and an ID that cannot be read ends the call before
  // the input is looked at.
  if (kel::Err e = GetPlan(ctx, db, id, before, clock)) return e;
  if (kel::Err e = in.Normalize(ctx, db)) return e;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err err = UpdatePlan(ctx, tx, id, in)) return err;
    return appendAudit(ctx, tx, by, "update", "maintenance_plan", std::to_string(id),
                       {{"before", core::JSONText(before)}, {"after", core::JSONText(in)}});
  });
  if (e) return e;
  Plan p;
  if (kel::Err err = GetPlan(ctx, db, id, p, clock)) return err;
  return p;
}

kel::Err RemovePlan(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                    const core::Clock& clock) {
  Plan before;
  // Loaded before the delete, because afterwards the audit entry could no longer show what was
  // removed.
  if (kel::Err e = GetPlan(ctx, db, id, before, clock)) return e;
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err err = DeletePlan(ctx, tx, id)) return err;
    return appendAudit(ctx, tx, by, "delete", "maintenance_plan", std::to_string(id),
                       {{"before", core::JSONText(before)}});
  });
}

// ---- work orders ----

Result<WorkOrder> RaiseWorkOrder(const core::Context& ctx, store::Q& db, const Actor& by,
                                 NewWorkOrder n, const core::Clock& clock) {
  n.Title = std::string(core::TrimSpace(n.Title));
  n.Notes = std::string(core::TrimSpace(n.Notes));
  // Kind is settled before priority because the priority depends on it: with both empty the order
  // becomes "breakdown" and then "high". A wrong kind also gets "high" here, but is refused below.
  if (n.Kind.empty()) n.Kind = "breakdown";
  if (n.Priority.empty()) n.Priority = n.Kind == "preventive" ? "medium" : "high";
  if (n.MachineID <= 0) return model::Invalid("machineId", "Choose the machine");
  if (n.Title.empty() || n.Title.size() > kMaxTitle)
    return model::Invalid("title", "Describe the work in 1 to 120 characters");
  if (n.Kind != "breakdown" && n.Kind != "preventive")
    return model::Invalid("kind", "Kind is preventive or breakdown");
  if (n.Kind == "preventive" && by.Operator)
    return model::Invalid("kind",
                          "Operators raise breakdown work orders; preventive ones come from plans");
  if (!ValidPriority(n.Priority))
    return model::Invalid("priority", "Priority is low, medium, high or critical");
  if (n.Notes.size() > kMaxText)
    return model::Invalid("notes", "Notes can be at most 4000 characters");
  // Leaving the assignee out is allowed for an operator, and the order then stays unclaimed.
  // Supervisors can name another user, whom CheckAssignee then checks.
  if (n.AssignedTo && by.Operator && *n.AssignedTo != by.ID)
    return model::Invalid("assignedTo", "Operators can assign a work order only to themselves");
  if (n.AssignedTo)
    if (kel::Err e = CheckAssignee(ctx, db, *n.AssignedTo, "assignedTo")) return e;
  // Overwrites what the caller filled in, so the creator is the acting user.
  n.CreatedBy = by.Username;
  int64_t id = 0;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto made = CreateWorkOrder(ctx, tx, n);
    if (!made) return made.err();
    id = *made;
    return audit(ctx, tx, by, "create", std::to_string(id), {{"after", core::JSONText(n)}});
  });
  if (e) return e;
  WorkOrder o;
  if (kel::Err err = GetWorkOrder(ctx, db, id, false, o, clock)) return err;
  return o;
}

Result<WorkOrder> ChangeWorkOrder(const core::Context& ctx, store::Q& db, const Actor& by,
                                  int64_t id, const WorkOrderChange& c, const core::Clock& clock) {
  WorkOrder after;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    WorkOrder before;
    // Read with the lock on, unlike the final read, so the checks below hold until the order is
    // saved.
    if (kel::Err err = GetWorkOrder(ctx, tx, id, true, before, clock)) return err;
    // Edits go into o while before stays untouched: the status rules compare against it and the
    // audit entry shows both.
    WorkOrder o = before;
    const core::WallTime now = clock.Now();

    if (by.Operator) {
      // An operator takes an unassigned order by starting or finishing it. If user 7 sends
      // "in_progress" for such an order, it is assigned to 7 in the same change.
      const bool claiming =
          !before.AssignedTo && c.status && (*c.status == "in_progress" || *c.status == "done");
      // An empty assignee differs from every ID, so on an unclaimed order an operator who sends
      // only notes is refused.
      if (before.AssignedTo != by.ID && !claiming)
        return core::E(
            "FORBIDDEN",
            "This work order is assigned to someone else; a supervisor can reassign it.");
      // Naming oneself as assignee is accepted, so a form that sends the operator's own ID along
      // does not fail.
      if (c.title || c.priority || c.dueAt || c.clearDue || c.unassign ||
          (c.assignedTo && *c.assignedTo != by.ID))
        return core::E("FORBIDDEN",
                       "Only supervisors change the title, priority, due date or assignee.");
      if (c.status && (*c.status == "cancelled" || *c.status == "open"))
        return core::E("FORBIDDEN", "Only supervisors cancel or reopen work orders.");
      if (claiming) o.AssignedTo = by.ID;
    }
    // A missing status counts as "", so remarks alone are refused on a closed order. Sent together
    // with "open" they are accepted, and as operators were already refused "open" above, only
    // supervisors get that far.
    if (Closed(before.Status) && c.status.value_or("") != "open")
      return badField("status", "This work order is closed; reopen it to change it.");
    if (c.title) {
      o.Title = std::string(core::TrimSpace(*c.title));
      if (o.Title.empty() || o.Title.size() > kMaxTitle)
        return badField("title", "Describe the work in 1 to 120 characters");
    }
    if (c.priority) {
      if (!ValidPriority(*c.priority))
        return badField("priority", "Priority is low, medium, high or critical");
      o.Priority = *c.priority;
    }
    // Unassign wins when both it and an assignee are given; clearDue wins over dueAt in the same
    // way.
    if (c.unassign) {
      o.AssignedTo.reset();
    } else if (c.assignedTo) {
      if (kel::Err err = CheckAssignee(ctx, tx, *c.assignedTo, "assignedTo")) return err;
      o.AssignedTo = *c.assignedTo;
    }
    if (c.clearDue) {
      o.DueAt.reset();
      o.Unread.Due = false;
    } else if (c.dueAt) {
      o.DueAt = *c.dueAt;
    }
    // Both texts follow one rule: an absent key keeps the stored text, an empty or blank one
    // clears it. The length is checked after trimming.
    for (auto [given, field, dst] :
         {std::tuple{&c.notes, "notes", &o.Notes}, std::tuple{&c.remarks, "remarks", &o.Remarks}}) {
      if (!*given) continue;
      *dst = std::string(core::TrimSpace(**given));
      if (dst->size() > kMaxText) return badField(field, "At most 4000 characters");
    }
    if (c.minutesSpent) {
      // The range is checked on the 64-bit value, so the cast to int below cannot cut it. The
      // number replaces the stored time and is not added to it.
      if (*c.minutesSpent < 0 || *c.minutesSpent > kMaxMinutes)
        return badField("minutesSpent", "Time spent is 0 to 100000 minutes");
      o.MinutesSpent = static_cast<int>(*c.minutesSpent);
    }
    if (c.spareParts) {
      std::vector<std::string> lines;
      for (const std::string& p : *c.spareParts) {
        std::string line(core::TrimSpace(p));
        // Blank lines are dropped before the list is counted: 101 lines with one blank give 100
        // and pass. The result replaces the old list, so an empty list removes the parts.
        if (line.empty()) continue;
        if (line.size() > kMaxPartLine)
          return badField("spareParts", "Each spare part line can be at most 200 characters");
        lines.push_back(std::move(line));
      }
      if (lines.size() > kMaxParts) return badField("spareParts", "List at most 100 spare parts");
      o.SpareParts = std::move(lines);
    }
    // Sending the status the order already has is no move: no time is stamped, the plan is not
    // restarted and the audit action is "update".
    const bool moved = c.status && *c.status != before.Status;
    if (moved) {
      const std::string& to = *c.status;
      if (!ValidStatus(to) || !CanMove(before.Status, to))
        return badField("status", "A work order cannot go from " + before.Status + " to " + to);
      if (to == "in_progress" || to == "done")
        if (!o.StartedAt) o.StartedAt = now;
      if (to == "done" || to == "cancelled") {
        o.CompletedAt = now;
        o.CompletedBy = by.Username;
      }
      if (to == "open") {
        // A plan is to have one open order at a time. After an order is cancelled the job may have
        // raised another, so reopening the old one is refused while any other order of the plan is
        // open or in progress. Going from "in_progress" back to "open" skips the query, as that
        // order was not closed.
        if (Closed(before.Status) && before.PlanID) {
          bool newer = false;
          if (kel::Err err = tx.QueryRow(ctx,
                                         "SELECT EXISTS (SELECT 1 FROM maintenance_work_orders "
                                         "WHERE plan_id = $1 AND id <> $2 AND status IN "
                                         "('open', 'in_progress'))",
                                         {*before.PlanID, before.ID})
                                 .Scan(newer))
            return err;
          if (newer) return badField("status", "The plan already has a newer open work order");
        }
        // A reopened order starts afresh, so the next start or finish stamps new times. The
        // assignee, notes, time spent and parts stay.
        o.StartedAt.reset();
        o.CompletedAt.reset();
        o.Unread.Started = o.Unread.Completed = false;
        o.CompletedBy.clear();
      }
      o.Status = to;
    }
    if (kel::Err err = SaveWorkOrder(ctx, tx, o)) return err;
    // Only finished work starts a new cycle: a cancelled order leaves the plan due, so
    // the job raises a new one instead of skipping maintenance nobody did.
    if (moved && o.Status == "done" && o.Kind == "preventive" && o.PlanID)
      if (kel::Err err = RestartPlan(ctx, tx, *o.PlanID, now)) return err;
    // A move is logged under the new status, so finishing an order is the action "done".
    if (kel::Err err = audit(ctx, tx, by, moved ? o.Status : "update", std::to_string(o.ID),
                             {{"before", core::JSONText(before)}, {"after", core::JSONText(o)}}))
      return err;
    // Read inside the transaction, so it sees the save above; after is returned only when the
    // transaction has succeeded.
    return GetWorkOrder(ctx, tx, o.ID, false, after, clock);
  });
  if (e) return e;
  return after;
}

kel::Err AuditWorkOrderExport(const core::Context& ctx, store::Q& db, const Actor& by,
                              size_t rows) {
  // Written outside a transaction, since an export changes no order. The entity ID is empty
  // because the entry covers many orders, and "csv" carries its own quotes because detail values
  // are JSON text.
  return audit(ctx, db, by, "export", "", {{"format", "\"csv\""}, {"rows", std::to_string(rows)}});
}

}  // namespace kel::maintenance
