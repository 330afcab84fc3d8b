/*
 * Answers the overview, form choices, report and plan requests of maintenance, and registers these
 * and the work order handlers by name. A handler first reads its parameters and body with helpers
 * that answer the request themselves on bad input, so the handler then just returns. It next calls
 * the maintenance functions or queries the pool, and turns an error into a response through
 * srv_.fail. JSON is written last, once all data is at hand, so a failed query can still get a
 * proper error status.
 */
#include "internal/api/maintenance/maintenance.hpp"

#include <charconv>
#include <map>

#include "internal/api/jsonin.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/maintenance/changes.hpp"
#include "internal/maintenance/plans.hpp"
#include "internal/maintenance/workorders.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace {

// Rank 2 is the lowest that may manage plans. The route filter and the canManage flag of the
// overview both use this test, so the page and the routes agree.
bool canManage(const Request& r) { return auth::RoleRank(currentUser(r).Role) >= 2; }

// The body as a plan input; false after answering.
bool readPlan(Response& w, const Request& r, maintenance::PlanInput& in) {
  // These two are read into locals because they need a check or a conversion first. When the body
  // leaves them out, the defaults of PlanInput stay.
  std::optional<int64_t> count;
  std::optional<std::string> lastDone;
  if (!readJSON(w, r, [&](JsonIn& j) {
        j.Int("machineId", in.MachineID)
            .Str("task", in.Task)
            .Str("instructions", in.Instructions)
            .Str("priority", in.Priority)
            .Bool("enabled", in.Enabled)
            .Int("intervalCount", count)
            .Str("intervalUnit", in.IntervalUnit)
            .Float("runHours", in.RunHours)
            .Int("runTagId", in.RunTagID)
            .Float("countLimit", in.CountLimit)
            .Int("countTagId", in.CountTagID)
            .Int("leadDays", in.LeadDays)
            .Float("leadHours", in.LeadHours)
            .Float("leadCount", in.LeadCount)
            .Int("assignTo", in.AssignTo)
            .Str("lastDoneAt", lastDone);
      }))
    return false;
  if (count) {
    // The plan holds an int, and a plain cast would change a value such as 3000000000. It is
    // refused with the same words as a wrong type.
    if (*count < INT32_MIN || *count > INT32_MAX) {
      writeError(w, "BAD_REQUEST", "Wrong type for intervalCount", "intervalCount");
      return false;
    }
    in.IntervalCount = static_cast<int>(*count);
  }
  if (lastDone) {
    auto t = core::ParseTime(*lastDone);
    if (!t) {
      // timeRangeError answers by itself when the error is one of range and returns true. Any
      // other parse error is reported as a wrong type, so exactly one answer is sent.
      if (timeRangeError(w, t.err(), "lastDoneAt")) return false;
      writeError(w, "BAD_REQUEST", "Wrong type for lastDoneAt", "lastDoneAt");
      return false;
    }
    in.LastDoneAt = *t;
  }
  return true;
}

}  // namespace

std::optional<int64_t> optionalID(Response& w, const Request& r, std::string_view name) {
  const std::string s = r.Query(name);
  // 0 stands for no filter and is distinct from none, which means that the request has been
  // answered.
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "12x" gives 12 without an error and
  // only the end pointer shows the rest. A number too large for int64_t sets ec. A literal 0 is
  // refused because callers read 0 as no filter.
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) {
    validationError(w, name, std::string(name) + " must be an id");
    return std::nullopt;
  }
  return v;
}

MaintenanceRoutes::MaintenanceRoutes(Server& srv, MaintenanceDeps deps) : srv_(srv), d_(deps) {}

void MaintenanceRoutes::Register(RouteSet& s) {
  // Binds a member function to this object. The handlers keep the bare this pointer, so the object
  // must live as long as the routes do.
  auto h = [this](void (MaintenanceRoutes::*fn)(Response&, Request&)) {
    return [this, fn](Response& w, Request& r) { (this->*fn)(w, r); };
  };
  // The role is checked here and not inside the plan handlers, so the check covers just the routes
  // that carry this filter. Returning without calling next ends the request.
  s.Filter("requireMaintenanceManager", [](Handler next) -> Handler {
    return [next](Response& w, Request& r) {
      if (!canManage(r))
        return writeError(w, "FORBIDDEN",
                          "Maintenance plans are managed by supervisors and administrators.");
      next(w, r);
    };
  });
  s.Handle("maintenanceOverview", h(&MaintenanceRoutes::maintenanceOverview));
  s.Handle("maintenanceOptions", h(&MaintenanceRoutes::maintenanceOptions));
  s.Handle("maintenanceReport", h(&MaintenanceRoutes::maintenanceReport));
  s.Handle("listMaintenancePlans", h(&MaintenanceRoutes::listMaintenancePlans));
  s.Handle("createMaintenancePlan", h(&MaintenanceRoutes::createMaintenancePlan));
  s.Handle("getMaintenancePlan", h(&MaintenanceRoutes::getMaintenancePlan));
  s.Handle("updateMaintenancePlan", h(&MaintenanceRoutes::updateMaintenancePlan));
  s.Handle("deleteMaintenancePlan", h(&MaintenanceRoutes::deleteMaintenancePlan));
  s.Handle("listWorkOrders", h(&MaintenanceRoutes::listWorkOrders));
  s.Handle("exportWorkOrders", h(&MaintenanceRoutes::exportWorkOrders));
  s.Handle("createWorkOrder", h(&MaintenanceRoutes::createWorkOrder));
  s.Handle("getWorkOrder", h(&MaintenanceRoutes::getWorkOrder));
  s.Handle("updateWorkOrder", h(&MaintenanceRoutes::updateWorkOrder));
}

void MaintenanceRoutes::maintenanceOverview(Response& w, Request& r) {
  const User& u = currentUser(r);
  int64_t open = 0, inProgress = 0, overdue = 0, mine = 0;
  // The WHERE clause limits all four counts to orders still open or in progress, so a finished
  // order is neither overdue nor mine. An order without a due time is not overdue, since a
  // comparison with NULL is not true.
  kel::Err e = d_.db
                   ->QueryRow(r.ctx,
                              "SELECT count(*) FILTER (WHERE status = 'open'), count(*) FILTER "
                              "(WHERE status = 'in_progress'), count(*) FILTER (WHERE due_at < "
                              "now()), count(*) FILTER (WHERE assigned_to = $1) FROM "
                              "maintenance_work_orders WHERE status IN ('open', 'in_progress')",
                              {u.ID})
                   .Scan(open, inProgress, overdue, mine);
  if (e) return srv_.fail(w, r, e);
  // Machine 0 asks for the plans of all machines, as in the plan list without a machineId.
  auto plans = maintenance::ListPlans(r.ctx, *d_.db, 0, srv_.clock());
  if (!plans) return srv_.fail(w, r, plans.err());
  int64_t dueSoon = 0;
  for (const maintenance::Plan& p : *plans)
    if (p.Enabled && p.Due.State != "ok") ++dueSoon;
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    j.Field("open", open);
    j.Field("inProgress", inProgress);
    j.Field("overdue", overdue);
    j.Field("mine", mine);
    j.Field("dueSoon", dueSoon);
    j.Field("canManage", canManage(r));
    j.Field("canWork", u.Role != "viewer");
    j.EndObject();
  });
}

void MaintenanceRoutes::maintenanceOptions(Response& w, Request& r) {
  struct tag {
    int64_t id;
    std::string name, type;
  };
  struct machine {
    int64_t id;
    std::string name;
    std::vector<tag> tags;
  };
  std::vector<machine> machines;
  {
    // The STRING condition belongs to the join and not to a WHERE clause. There it would remove
    // machines that have only STRING tags; here they stay, with an empty tag list.
    auto rows = d_.db->Query(r.ctx,
                             "SELECT m.id, m.name, t.id, t.name, t.data_type FROM machines m LEFT "
                             "JOIN tags t ON t.machine_id = m.id AND t.data_type <> 'STRING' "
                             "ORDER BY lower(m.name), m.id, lower(t.name), t.id");
    if (!rows) return srv_.fail(w, r, rows.err());
    while (rows->Next()) {
      int64_t id = 0;
      std::string name;
      // NULL when the left join found no tag for the machine.
      std::optional<int64_t> tid;
      std::optional<std::string> tname, ttype;
      if (kel::Err e = rows->Scan(id, name, tid, tname, ttype)) return srv_.fail(w, r, e);
      // One row comes per tag, and a new machine starts when the id changes. This needs the rows
      // of a machine side by side, which the sort by m.id after the name ensures even when two
      // machines share a name.
      if (machines.empty() || machines.back().id != id) machines.push_back({id, name, {}});
      if (tid) machines.back().tags.push_back({*tid, tname.value_or(""), ttype.value_or("")});
    }
    // Next also returns false when reading fails, so without this check a broken result would pass
    // for a complete, shorter list.
    if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
  }
  struct person {
    int64_t id;
    std::string name, role;
  };
  std::vector<person> users;
  {
    // Viewers and disabled users are not offered. An empty display name falls back to the user
    // name, and the sort uses the same expression, so the order matches the names shown.
    auto rows = d_.db->Query(r.ctx,
                             "SELECT id, coalesce(nullif(display_name, ''), username), role FROM "
                             "users WHERE NOT disabled AND role <> 'viewer' ORDER BY "
                             "lower(coalesce(nullif(display_name, ''), username)), id");
    if (!rows) return srv_.fail(w, r, rows.err());
    while (rows->Next()) {
      person p;
      if (kel::Err e = rows->Scan(p.id, p.name, p.role)) return srv_.fail(w, r, e);
      users.push_back(std::move(p));
    }
    if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    j.Key("machines").BeginArray();
    for (const machine& m : machines) {
      j.BeginObject();
      j.Field("id", m.id);
      j.Field("name", m.name);
      j.Key("tags").BeginArray();
      for (const tag& t : m.tags) {
        j.BeginObject();
        j.Field("id", t.id);
        j.Field("name", t.name);
        j.Field("dataType", t.type);
        j.EndObject();
      }
      j.EndArray();
      j.EndObject();
    }
    j.EndArray();
    j.Key("users").BeginArray();
    for (const person& p : users) {
      j.BeginObject();
      j.Field("id", p.id);
      j.Field("name", p.name);
      j.Field("role", p.role);
      j.EndObject();
    }
    j.EndArray();
    j.EndObject();
  });
}

void MaintenanceRoutes::maintenanceReport(Response& w, Request& r) {
  // An absent time and a bad one both come back empty. Only ok tells them apart, and when it is
  // false the answer has already been sent.
  bool ok = true;
  auto from = timeParam(w, r, "from", ok);
  if (!ok) return;
  auto to = timeParam(w, r, "to", ok);
  if (!ok) return;
  auto machine = optionalID(w, r, "machineId");
  if (!machine) return;
  std::string bucket = r.Query("bucket");
  if (bucket.empty()) bucket = "month";
  // The end must be settled first, because the default start is counted from it. On 15 March with
  // no parameters the end is 15 April and the start 15 April of the year before, so work due in
  // the coming month is in range. With only an end given, the report covers the twelve months
  // before it.
  if (!to) to = maintenance::AddInterval(srv_.clock().Now(), 1, "month", d_.loc);
  if (!from) from = maintenance::AddInterval(*to, -12, "month", d_.loc);
  auto list =
      maintenance::Summary(r.ctx, *d_.db, bucket, *from, *to, *machine, d_.loc, srv_.clock());
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const maintenance::PeriodCount& c : *list) maintenance::WriteJSON(j, c);
    j.EndArray();
  });
}

void MaintenanceRoutes::listMaintenancePlans(Response& w, Request& r) {
  auto machine = optionalID(w, r, "machineId");
  if (!machine) return;
  auto plans = maintenance::ListPlans(r.ctx, *d_.db, *machine, srv_.clock());
  if (!plans) return srv_.fail(w, r, plans.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const maintenance::Plan& p : *plans) maintenance::WriteJSON(j, p);
    j.EndArray();
  });
}

void MaintenanceRoutes::getMaintenancePlan(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Filled by GetPlan and written only when that returned no error.
  maintenance::Plan p;
  if (kel::Err e = maintenance::GetPlan(r.ctx, *d_.db, *id, p, srv_.clock()))
    return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) { maintenance::WriteJSON(j, p); });
}

void MaintenanceRoutes::createMaintenancePlan(Response& w, Request& r) {
  maintenance::PlanInput in;
  if (!readPlan(w, r, in)) return;
  auto p = maintenance::AddPlan(r.ctx, *d_.db, maintenanceActor(r), std::move(in), srv_.clock());
  if (!p) return srv_.fail(w, r, p.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { maintenance::WriteJSON(j, *p); });
}

void MaintenanceRoutes::updateMaintenancePlan(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Starts from the defaults and not from the stored plan, so a key missing from the body reaches
  // ChangePlan as its default value.
  maintenance::PlanInput in;
  if (!readPlan(w, r, in)) return;
  auto p =
      maintenance::ChangePlan(r.ctx, *d_.db, maintenanceActor(r), *id, std::move(in), srv_.clock());
  if (!p) return srv_.fail(w, r, p.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) { maintenance::WriteJSON(j, *p); });
}

void MaintenanceRoutes::deleteMaintenancePlan(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err e = maintenance::RemovePlan(r.ctx, *d_.db, maintenanceActor(r), *id, srv_.clock()))
    return srv_.fail(w, r, e);
  // Success has no body, so only the status is sent.
  w.WriteHeader(204);
}

maintenance::Actor maintenanceActor(const Request& r) {
  const User& u = currentUser(r);
  // The last value is true for rank 1 alone, the rank just below what canManage asks. Lower and
  // higher ranks both get false.
  return maintenance::Actor{u.ID, u.Username, auth::RoleRank(u.Role) == 1};
}

}  // namespace kel::api
