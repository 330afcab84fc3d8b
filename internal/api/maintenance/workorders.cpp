// The work-order routes: list, CSV export, raise, read and change. Operators raise
// breakdowns and work on their own or unclaimed orders; supervisors and administrators
// change anything. Finishing a preventive order starts its plan's next cycle.
#include <date/tz.h>

#include <boost/json.hpp>

#include "internal/aggregate/aggregate.hpp"
#include "internal/api/csv.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/maintenance/maintenance.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/maintenance/changes.hpp"
#include "internal/maintenance/plans.hpp"
#include "internal/maintenance/workorders.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace {

// An optional RFC 3339 body field; false after answering a wrong type.
bool readTime(Response& w, const std::optional<std::string>& s, std::string_view field,
              std::optional<core::WallTime>& out) {
  // An absent field is a success that leaves out untouched, so the caller's change or new order
  // keeps that time unset.
  if (!s) return true;
  auto t = core::ParseTime(*s);
  if (!t) {
    // The range check gets the parser's error first. When it has already answered, the general
    // wrong-type answer below must not be written on top of it.
    if (timeRangeError(w, t.err(), field)) return false;
    writeError(w, "BAD_REQUEST", "Wrong type for " + std::string(field), field);
    return false;
  }
  out = *t;
  return true;
}

// Just the exact texts "1" and "true" switch a flag on; "TRUE", "yes" or a missing parameter count
// as off and are not refused.
bool firstIsTrue(const Request& r, std::string_view name) {
  const std::string v = r.Query(name);
  return v == "1" || v == "true";
}

}  // namespace

// Builds the filter that the list and the CSV export share, so both select the same orders for the
// same query. An empty result means the refusal is already in w and the caller just returns.
std::optional<maintenance::WorkOrderFilter> MaintenanceRoutes::workOrderFilter(Response& w,
                                                                               const Request& r) {
  maintenance::WorkOrderFilter f;
  const std::string statuses = r.Query("status");
  // Walks the comma-separated list. For "open, done" the first part is 0 to 4, at becomes 5, the
  // second part " done" is trimmed to "done", and at becomes 11, past the size of 10. The <= lets
  // an empty string or a trailing comma run one more round with an empty part, which is skipped.
  for (size_t at = 0; at <= statuses.size();) {
    size_t end = statuses.find(',', at);
    if (end == std::string::npos) end = statuses.size();
    std::string_view part = core::TrimSpace(std::string_view(statuses).substr(at, end - at));
    // Advanced before the skip below; otherwise an empty part would repeat for ever.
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
  // The person comes from the session and not from the query, so "mine" means the caller.
  if (firstIsTrue(r, "mine")) f.AssigneeID = currentUser(r).ID;
  // The flag is needed because a missing time and a refused one both come back empty; ok false
  // says that the answer is already written.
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

// Everything that can still turn into an error answer, the filter, the time zone and the query,
// comes before the headers and the status. Once rows are going out, a failure can no longer change
// the status.
void MaintenanceRoutes::exportWorkOrders(Response& w, Request& r) {
  auto f = workOrderFilter(w, r);
  if (!f) return;
  const date::time_zone* loc = d_.loc;
  // A configured zone wins; the lookup is the fallback, and its failure ends the request before
  // any order is read.
  if (!loc) {
    auto z = aggregate::LocalZone();
    if (!z) return srv_.fail(w, r, z.err());
    loc = *z;
  }
  auto list = maintenance::ListWorkOrders(r.ctx, *d_.db, *f, srv_.clock());
  if (!list) return srv_.fail(w, r, list.err());
  // Turns an instant into the zone's wall time: 22:30 UTC in a zone two hours ahead prints as
  // 00:30 of the next day.
  auto local = [loc](core::WallTime t, const char* format) {
    return date::format(format,
                        date::make_zoned(loc, std::chrono::time_point_cast<std::chrono::seconds>(t))
                            .get_local_time());
  };
  // A time that is not set, such as the completion of an open order, becomes an empty cell.
  auto fmtTime = [&](const std::optional<core::WallTime>& t) {
    return t ? local(*t, "%Y-%m-%d %H:%M") : std::string();
  };
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  // The date in the file name is the day in the same zone as the columns, which around midnight
  // can differ from the UTC day.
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
  // Each row must give its 18 values in the order of the heading row above; a new column has to be
  // added in both places.
  for (const maintenance::WorkOrder& o : *list) {
    std::string parts;
    // Joins the parts into one cell: "belt" and "seal" become "belt; seal", and an order without
    // parts gives an empty cell.
    for (const std::string& p : o.SpareParts) parts += (parts.empty() ? "" : "; ") + p;
    (void)out.Write({std::to_string(o.ID), csvSafe(o.MachineName), csvSafe(o.Title), o.Kind,
                     o.Priority, o.Status, o.Overdue ? "true" : "false", csvSafe(o.AssignedToName),
                     fmtTime(o.DueAt), fmtTime(o.CreatedAt), csvSafe(o.CreatedBy),
                     fmtTime(o.StartedAt), fmtTime(o.CompletedAt), csvSafe(o.CompletedBy),
                     o.MinutesSpent ? std::to_string(*o.MinutesSpent) : "", csvSafe(parts),
                     csvSafe(o.Notes), csvSafe(o.Remarks)});
  }
  (void)out.Flush();
  // Runs after the rows are written, so a failed audit entry can only be logged; the download
  // stands.
  if (kel::Err e =
          maintenance::AuditWorkOrderExport(r.ctx, *d_.db, maintenanceActor(r), list->size()))
    srv_.log().Warn("work-order export not audited", {{"err", e.Text()}});
}

void MaintenanceRoutes::createWorkOrder(Response& w, Request& r) {
  const User& u = currentUser(r);
  // Refused before the body is read, so a viewer gets this answer even for a malformed body.
  if (u.Role == "viewer") return writeError(w, "FORBIDDEN", "Viewers cannot raise work orders.");
  maintenance::NewWorkOrder n;
  // The due time is read as text and parsed after the body, which lets readTime name the field in
  // its answer.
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
  auto o =
      maintenance::RaiseWorkOrder(r.ctx, *d_.db, maintenanceActor(r), std::move(n), srv_.clock());
  if (!o) return srv_.fail(w, r, o.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { maintenance::WriteJSON(j, *o); });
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
  // Only the viewer role is turned away here. Whose order it is is not looked at in this function;
  // the actor goes to ChangeWorkOrder with the change.
  if (u.Role == "viewer") return writeError(w, "FORBIDDEN", "Viewers cannot change work orders.");
  maintenance::WorkOrderChange c;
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
        // Presence is noted apart from the contents because an empty list is a change of its own:
        // [] sets the order's parts to none, while a missing or null field leaves c.spareParts
        // unset.
        if (const auto* v = j.Get("spareParts"); v && !v->is_null()) {
          partsGiven = true;
          j.StrList("spareParts", parts);
        }
      }))
    return;
  if (!readTime(w, due, "dueAt", c.dueAt)) return;
  // A missing flag means the same as false, so leaving it out clears nothing.
  c.unassign = unassign.value_or(false);
  c.clearDue = clearDue.value_or(false);
  if (partsGiven) c.spareParts = std::move(parts);

  auto after =
      maintenance::ChangeWorkOrder(r.ctx, *d_.db, maintenanceActor(r), *id, c, srv_.clock());
  if (!after) return srv_.fail(w, r, after.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) { maintenance::WriteJSON(j, *after); });
}

}  // namespace kel::api
