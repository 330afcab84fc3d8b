// The work-order routes: list, CSV export, raise, read and change. Operators raise
// breakdowns and work on their own or unclaimed orders; supervisors and administrators
// change anything. Finishing a preventive order starts its plan's next cycle.
#include <date/tz.h>

#include <boost/json.hpp>

#include "internal/aggregate/aggregate.hpp"
#include "internal/api/csv.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/maintenance/json.hpp"
#include "internal/api/maintenance/maintenance.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/maintenance/plans.hpp"
#include "internal/maintenance/workorders.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace {

constexpr size_t kMaxTitle = 120;
constexpr size_t kMaxText = 4000;
constexpr size_t kMaxPartLine = 200;
constexpr size_t kMaxParts = 100;
constexpr int kMaxMinutes = 100000;

using maintenance_detail::toJSON;

kel::Err invalid(std::string field, std::string message) {
  return core::FieldErr("VALIDATION_FAILED", std::move(field), std::move(message));
}

kel::Err audit(const Request& r, store::Q& q, std::string action, std::string entityID,
               store::AuditDetails details) {
  const User& u = currentUser(r);
  store::AuditEvent ev;
  ev.UserID = u.ID;
  ev.Username = u.Username;
  ev.Action = std::move(action);
  ev.Entity = "work_order";
  ev.EntityID = std::move(entityID);
  ev.Details = std::move(details);
  return store::AppendAudit(r.ctx, q, ev);
}

bool isOperator(const Request& r) { return auth::RoleRank(currentUser(r).Role) == 1; }

// An optional RFC 3339 body field; false after answering a wrong type.
bool readTime(Response& w, const std::optional<std::string>& s, std::string_view field,
              std::optional<core::WallTime>& out) {
  if (!s) return true;
  auto t = core::ParseTime(*s);
  if (!t) {
    if (timeRangeError(w, t.err(), field)) return false;
    writeError(w, "BAD_REQUEST", "Wrong type for " + std::string(field), field);
    return false;
  }
  out = *t;
  return true;
}

bool firstIsTrue(const Request& r, std::string_view name) {
  const std::string v = r.Query(name);
  return v == "1" || v == "true";
}

// The body of a change; absent or null keys are none.
struct workOrderChange {
  std::optional<std::string> title, priority, status, notes, remarks;
  std::optional<int64_t> assignedTo, minutesSpent;
  bool unassign = false, clearDue = false;
  std::optional<core::WallTime> dueAt;
  std::optional<std::vector<std::string>> spareParts;
};

}  // namespace

std::optional<maintenance::WorkOrderFilter> MaintenanceRoutes::workOrderFilter(Response& w,
                                                                               const Request& r) {
  maintenance::WorkOrderFilter f;
  const std::string statuses = r.Query("status");
  for (size_t at = 0; at <= statuses.size();) {
    size_t end = statuses.find(',', at);
    if (end == std::string::npos) end = statuses.size();
    std::string_view part = core::TrimSpace(std::string_view(statuses).substr(at, end - at));
    at = end + 1;
    if (part.empty()) continue;
    if (!maintenance::ValidStatus(part)) {
      validationError(w, "status", "Status is open, in_progress, done or cancelled");
      return std::nullopt;
    }
    f.Statuses.emplace_back(part);
  }
  auto machine = optionalID(w, r, "machineId");
  if (!machine) return std::nullopt;
  auto plan = optionalID(w, r, "planId");
  if (!plan) return std::nullopt;
  f.MachineID = *machine;
  f.PlanID = *plan;
  f.Kind = r.Query("kind");
  if (!f.Kind.empty() && f.Kind != "preventive" && f.Kind != "breakdown") {
    validationError(w, "kind", "Kind is preventive or breakdown");
    return std::nullopt;
  }
  f.OverdueOnly = firstIsTrue(r, "overdue");
  if (firstIsTrue(r, "mine")) f.AssigneeID = currentUser(r).ID;
  bool ok = true;
  auto from = timeParam(w, r, "from", ok);
  if (!ok) return std::nullopt;
  auto to = timeParam(w, r, "to", ok);
  if (!ok) return std::nullopt;
  if (from) f.From = *from;
  if (to) f.To = *to;
  return f;
}

void MaintenanceRoutes::listWorkOrders(Response& w, Request& r) {
  auto f = workOrderFilter(w, r);
  if (!f) return;
  auto list = maintenance::ListWorkOrders(r.ctx, *d_.db, *f, srv_.clock());
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const maintenance::WorkOrder& o : *list) maintenance::WriteJSON(j, o);
    j.EndArray();
  });
}

void MaintenanceRoutes::exportWorkOrders(Response& w, Request& r) {
  auto f = workOrderFilter(w, r);
  if (!f) return;
  const date::time_zone* loc = d_.loc;
  if (!loc) {
    auto z = aggregate::LocalZone();
    if (!z) return srv_.fail(w, r, z.err());
    loc = *z;
  }
  auto list = maintenance::ListWorkOrders(r.ctx, *d_.db, *f, srv_.clock());
  if (!list) return srv_.fail(w, r, list.err());
  auto local = [loc](core::WallTime t, const char* format) {
    return date::format(format,
                        date::make_zoned(loc, std::chrono::time_point_cast<std::chrono::seconds>(t))
                            .get_local_time());
  };
  auto fmtTime = [&](const std::optional<core::WallTime>& t) {
    return t ? local(*t, "%Y-%m-%d %H:%M") : std::string();
  };
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"work_orders_" +
                                            local(srv_.clock().Now(), "%Y-%m-%d") + ".csv\"");
  w.WriteHeader(200);
  CSVWriter out([&w](std::string_view chunk) -> kel::Err {
    w.Write(chunk);
    return {};
  });
  // A failed write ends the download; the client sees a short file.
  (void)out.Write({"id", "machine", "title", "type", "priority", "status", "overdue", "assigned_to",
                   "due", "created", "created_by", "started", "completed", "completed_by",
                   "minutes_spent", "spare_parts", "notes", "remarks"});
  for (const maintenance::WorkOrder& o : *list) {
    std::string parts;
    for (const std::string& p : o.SpareParts) parts += (parts.empty() ? "" : "; ") + p;
    (void)out.Write({std::to_string(o.ID), csvSafe(o.MachineName), csvSafe(o.Title), o.Kind,
                     o.Priority, o.Status, o.Overdue ? "true" : "false", csvSafe(o.AssignedToName),
                     fmtTime(o.DueAt), fmtTime(o.CreatedAt), csvSafe(o.CreatedBy),
                     fmtTime(o.StartedAt), fmtTime(o.CompletedAt), csvSafe(o.CompletedBy),
                     o.MinutesSpent ? std::to_string(*o.MinutesSpent) : "", csvSafe(parts),
                     csvSafe(o.Notes), csvSafe(o.Remarks)});
  }
  (void)out.Flush();
  const std::string rows = std::to_string(list->size());
  if (kel::Err e = audit(r, *d_.db, "export", "", {{"format", "\"csv\""}, {"rows", rows}}))
    srv_.log().Warn("work-order export not audited", {{"err", e.Text()}});
}

void MaintenanceRoutes::createWorkOrder(Response& w, Request& r) {
  const User& u = currentUser(r);
  if (u.Role == "viewer") return writeError(w, "FORBIDDEN", "Viewers cannot raise work orders.");
  maintenance::NewWorkOrder n;
  std::optional<std::string> due;
  if (!readJSON(w, r, [&](JsonIn& j) {
        j.Int("machineId", n.MachineID)
            .Str("title", n.Title)
            .Str("kind", n.Kind)
            .Str("priority", n.Priority)
            .Int("assignedTo", n.AssignedTo)
            .Str("dueAt", due)
            .Str("notes", n.Notes);
      }))
    return;
  if (!readTime(w, due, "dueAt", n.DueAt)) return;
  n.Title = std::string(core::TrimSpace(n.Title));
  n.Notes = std::string(core::TrimSpace(n.Notes));
  if (n.Kind.empty()) n.Kind = "breakdown";
  if (n.Priority.empty()) n.Priority = n.Kind == "preventive" ? "medium" : "high";
  const bool op = isOperator(r);
  if (n.MachineID <= 0) return validationError(w, "machineId", "Choose the machine");
  if (n.Title.empty() || n.Title.size() > kMaxTitle)
    return validationError(w, "title", "Describe the work in 1 to 120 characters");
  if (n.Kind != "breakdown" && n.Kind != "preventive")
    return validationError(w, "kind", "Kind is preventive or breakdown");
  if (n.Kind == "preventive" && op)
    return validationError(
        w, "kind", "Operators raise breakdown work orders; preventive ones come from plans");
  if (!maintenance::ValidPriority(n.Priority))
    return validationError(w, "priority", "Priority is low, medium, high or critical");
  if (n.Notes.size() > kMaxText)
    return validationError(w, "notes", "Notes can be at most 4000 characters");
  if (n.AssignedTo && op && *n.AssignedTo != u.ID)
    return validationError(w, "assignedTo", "Operators can assign a work order only to themselves");
  if (n.AssignedTo)
    if (kel::Err e = maintenance::CheckAssignee(r.ctx, *d_.db, *n.AssignedTo, "assignedTo"))
      return srv_.fail(w, r, e);
  n.CreatedBy = u.Username;
  int64_t id = 0;
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    auto made = maintenance::CreateWorkOrder(r.ctx, tx, n);
    if (!made) return made.err();
    id = *made;
    return audit(r, tx, "create", std::to_string(id), {{"after", toJSON(n)}});
  });
  if (e) return srv_.fail(w, r, e);
  maintenance::WorkOrder o;
  if (kel::Err err = maintenance::GetWorkOrder(r.ctx, *d_.db, id, false, o, srv_.clock()))
    return srv_.fail(w, r, err);
  writeJSON(w, 201, [&](core::JsonWriter& j) { maintenance::WriteJSON(j, o); });
}

void MaintenanceRoutes::getWorkOrder(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  maintenance::WorkOrder o;
  if (kel::Err e = maintenance::GetWorkOrder(r.ctx, *d_.db, *id, false, o, srv_.clock()))
    return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) { maintenance::WriteJSON(j, o); });
}

void MaintenanceRoutes::updateWorkOrder(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  const User& u = currentUser(r);
  if (u.Role == "viewer") return writeError(w, "FORBIDDEN", "Viewers cannot change work orders.");
  workOrderChange c;
  std::optional<std::string> due;
  std::optional<bool> unassign, clearDue;
  bool partsGiven = false;
  std::vector<std::string> parts;
  if (!readJSON(w, r, [&](JsonIn& j) {
        j.Str("title", c.title)
            .Str("priority", c.priority)
            .Str("status", c.status)
            .Int("assignedTo", c.assignedTo)
            .Bool("unassign", unassign)
            .Str("dueAt", due)
            .Bool("clearDue", clearDue)
            .Str("notes", c.notes)
            .Str("remarks", c.remarks)
            .Int("minutesSpent", c.minutesSpent);
        if (const auto* v = j.Get("spareParts"); v && !v->is_null()) {
          partsGiven = true;
          j.StrList("spareParts", parts);
        }
      }))
    return;
  if (!readTime(w, due, "dueAt", c.dueAt)) return;
  c.unassign = unassign.value_or(false);
  c.clearDue = clearDue.value_or(false);
  if (partsGiven) c.spareParts = std::move(parts);

  maintenance::WorkOrder after;
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    maintenance::WorkOrder before;
    if (kel::Err err = maintenance::GetWorkOrder(r.ctx, tx, *id, true, before, srv_.clock()))
      return err;
    maintenance::WorkOrder o = before;
    const core::WallTime now = srv_.clock().Now();

    if (isOperator(r)) {
      const bool claiming =
          !before.AssignedTo && c.status && (*c.status == "in_progress" || *c.status == "done");
      if (before.AssignedTo != u.ID && !claiming)
        return core::E(
            "FORBIDDEN",
            "This work order is assigned to someone else; a supervisor can reassign it.");
      if (c.title || c.priority || c.dueAt || c.clearDue || c.unassign ||
          (c.assignedTo && *c.assignedTo != u.ID))
        return core::E("FORBIDDEN",
                       "Only supervisors change the title, priority, due date or assignee.");
      if (c.status && (*c.status == "cancelled" || *c.status == "open"))
        return core::E("FORBIDDEN", "Only supervisors cancel or reopen work orders.");
      if (claiming) o.AssignedTo = u.ID;
    }
    if (maintenance::Closed(before.Status) && c.status.value_or("") != "open")
      return invalid("status", "This work order is closed; reopen it to change it.");
    if (c.title) {
      o.Title = std::string(core::TrimSpace(*c.title));
      if (o.Title.empty() || o.Title.size() > kMaxTitle)
        return invalid("title", "Describe the work in 1 to 120 characters");
    }
    if (c.priority) {
      if (!maintenance::ValidPriority(*c.priority))
        return invalid("priority", "Priority is low, medium, high or critical");
      o.Priority = *c.priority;
    }
    if (c.unassign) {
      o.AssignedTo.reset();
    } else if (c.assignedTo) {
      if (kel::Err err = maintenance::CheckAssignee(r.ctx, tx, *c.assignedTo, "assignedTo"))
        return err;
      o.AssignedTo = *c.assignedTo;
    }
    if (c.clearDue)
      o.DueAt.reset();
    else if (c.dueAt)
      o.DueAt = *c.dueAt;
    for (auto [given, field, dst] :
         {std::tuple{&c.notes, "notes", &o.Notes}, std::tuple{&c.remarks, "remarks", &o.Remarks}}) {
      if (!*given) continue;
      *dst = std::string(core::TrimSpace(**given));
      if (dst->size() > kMaxText) return invalid(field, "At most 4000 characters");
    }
    if (c.minutesSpent) {
      if (*c.minutesSpent < 0 || *c.minutesSpent > kMaxMinutes)
        return invalid("minutesSpent", "Time spent is 0 to 100000 minutes");
      o.MinutesSpent = static_cast<int>(*c.minutesSpent);
    }
    if (c.spareParts) {
      std::vector<std::string> lines;
      for (const std::string& p : *c.spareParts) {
        std::string line(core::TrimSpace(p));
        if (line.empty()) continue;
        if (line.size() > kMaxPartLine)
          return invalid("spareParts", "Each spare part line can be at most 200 characters");
        lines.push_back(std::move(line));
      }
      if (lines.size() > kMaxParts) return invalid("spareParts", "List at most 100 spare parts");
      o.SpareParts = std::move(lines);
    }
    const bool moved = c.status && *c.status != before.Status;
    if (moved) {
      const std::string& to = *c.status;
      if (!maintenance::ValidStatus(to) || !maintenance::CanMove(before.Status, to))
        return invalid("status", "A work order cannot go from " + before.Status + " to " + to);
      if (to == "in_progress" || to == "done")
        if (!o.StartedAt) o.StartedAt = now;
      if (to == "done" || to == "cancelled") {
        o.CompletedAt = now;
        o.CompletedBy = u.Username;
      }
      if (to == "open") {
        if (maintenance::Closed(before.Status) && before.PlanID) {
          bool newer = false;
          if (kel::Err err = tx.QueryRow(r.ctx,
                                         "SELECT EXISTS (SELECT 1 FROM maintenance_work_orders "
                                         "WHERE plan_id = $1 AND id <> $2 AND status IN "
                                         "('open', 'in_progress'))",
                                         {*before.PlanID, before.ID})
                                 .Scan(newer))
            return err;
          if (newer) return invalid("status", "The plan already has a newer open work order");
        }
        o.StartedAt.reset();
        o.CompletedAt.reset();
        o.CompletedBy.clear();
      }
      o.Status = to;
    }
    if (kel::Err err = maintenance::SaveWorkOrder(r.ctx, tx, o)) return err;
    // Only finished work starts a new cycle: a cancelled order leaves the plan due, so
    // the job raises a new one instead of skipping maintenance nobody did.
    if (moved && o.Status == "done" && o.Kind == "preventive" && o.PlanID)
      if (kel::Err err = maintenance::RestartPlan(r.ctx, tx, *o.PlanID, now)) return err;
    if (kel::Err err = audit(r, tx, moved ? o.Status : "update", std::to_string(o.ID),
                             {{"before", toJSON(before)}, {"after", toJSON(o)}}))
      return err;
    return maintenance::GetWorkOrder(r.ctx, tx, o.ID, false, after, srv_.clock());
  });
  if (e) return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) { maintenance::WriteJSON(j, after); });
}

}  // namespace kel::api
