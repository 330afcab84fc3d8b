// Saved table views (own views, and shared views from a role upwards, one default per
// scope) and the logging status of one data table for the operators who see it.
#include <boost/json/parse.hpp>

#include "internal/api/history/history.hpp"
#include "internal/api/history/history_internal.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/db.hpp"
#include "internal/tablelog/tables.hpp"
#include "internal/tablelog/views.hpp"

namespace kel::api {
namespace {

// The values are matched by position, so their order must follow the fields of tablelog::Viewer.
tablelog::Viewer viewer(const User& u) { return {u.ID, u.Username, u.Role}; }

}  // namespace

void History::RegisterViews(RouteSet& s) {
  // The handlers keep the bare this pointer, so this History must outlive the routes.
  auto h = [this](void (History::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("listTableViews", h(&History::listTableViews));
  s.Handle("saveTableView", h(&History::saveTableView));
  s.Handle("deleteTableView", h(&History::deleteTableView));
}

void History::listTableViews(Response& w, Request& r) {
  // The trimmed text is copied into key within this statement, while the temporary string from
  // Query still exists.
  std::string key(core::TrimSpace(r.Query("key")));
  if (key.empty()) return validationError(w, "key", "Which table?");
  const User& u = currentUser(r);
  // The query admits the user's own views and those without an owner, which are the shared ones.
  // Because false sorts before true, "owner_id IS NULL" puts the own views first; within each part
  // the names are ordered without regard to case.
  auto rows = d_.db->Query(r.ctx,
                           "SELECT id, table_key, name, owner_id, role, is_default, layout::text, "
                           "created_by, updated_at FROM table_views WHERE table_key = $1 AND "
                           "(owner_id = $2 OR owner_id IS NULL) ORDER BY owner_id IS NULL, "
                           "lower(name)",
                           {key, u.ID});
  if (!rows) return srv_.fail(w, r, rows.err());
  // The JSON is collected in out and not in the response, so an error halfway through the rows can
  // still be answered as an error.
  std::string out;
  core::JsonWriter j(out);
  j.BeginArray();
  const int rank = auth::RoleRank(u.Role);
  while (rows->Next()) {
    int64_t id = 0;
    std::string k, name, role, layout, by;
    std::optional<int64_t> owner;
    bool def = false;
    core::WallTime at;
    if (kel::Err e = rows->Scan(id, k, name, owner, role, def, layout, by, at))
      return srv_.fail(w, r, e);
    // A shared view is shown only to users whose rank is at least that of the view's role. Own
    // views skip this test, so a user whose role was lowered still sees them.
    if (!owner && auth::RoleRank(role) > rank) continue;
    // An owner can only be the current user here, given the WHERE clause, so having one is enough
    // for "mine". The layout is already JSON text and goes in through Raw; as a string field it
    // would arrive quoted and escaped.
    j.BeginObject()
        .Field("id", id)
        .Field("key", k)
        .Field("name", name)
        .Field("mine", owner.has_value())
        .Field("shared", !owner.has_value())
        .Field("role", role)
        .Field("isDefault", def)
        .Key("layout")
        .Raw(layout)
        .Field("createdBy", by)
        .Field("updatedAt", core::FormatTime(at))
        .EndObject();
  }
  if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
  j.EndArray();
  writeJSON(w, 200, out);
}

void History::saveTableView(Response& w, Request& r) {
  // One handler serves both creating and changing a view; the method alone tells them apart.
  const bool change = r.method == "PUT";
  tablelog::ViewSave v;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("key", v.Key)
                .Str("name", v.Name)
                .Str("role", v.Role)
                .Bool("shared", v.Shared)
                .Bool("isDefault", v.IsDefault);
            // A body without a layout leaves v.Layout as it was constructed instead of touching
            // it.
            if (in.Get("layout") != nullptr) in.Raw("layout", v.Layout);
          },
          kMaxJSONBody))
    return;
  const tablelog::Viewer by = viewer(currentUser(r));
  // CheckView runs before the path id is read and before the database is used, so a refused view
  // costs no write.
  if (kel::Err e = tablelog::CheckView(by, v)) return srv_.fail(w, r, e);
  // SaveView gets id 0 for a new view and the id from the path for a change. It returns the id
  // that goes into the answer.
  int64_t id = 0;
  if (change) {
    auto got = idParam(w, r, "id");
    if (!got) return;
    id = *got;
  }
  // v is moved from here and must not be read afterwards.
  auto saved = tablelog::SaveView(r.ctx, *d_.db, by, id, std::move(v));
  if (!saved) return srv_.fail(w, r, saved.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) { j.BeginObject().Field("id", *saved).EndObject(); });
}

void History::deleteTableView(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err e = tablelog::DeleteView(r.ctx, *d_.db, viewer(currentUser(r)), *id))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

void History::appTableStatus(Response& w, Request& r) {
  int64_t id = 0;
  if (!allowedTable(w, r, "No table on your pages shows this data.", id)) return;
  auto t = store::GetDataTable(r.ctx, *d_.db, id, false);
  if (!t) return srv_.fail(w, r, t.err());
  // The pointer is loaded once, so that status, backlog and pause below all come from the same
  // logger. It can be null, in which case backlog stays 0 and paused false.
  const tablelog::Tables* logger = tables_.load();
  std::string status = "unknown", lastError;
  std::optional<core::WallTime> lastInsert;
  bool reported = false;
  auto all = tableStatus(logger);
  // What the logger reports wins over the table's own setting. "disabled" is used only when there
  // is no report and the table is switched off; an enabled table without a report stays "unknown".
  if (auto it = all.find(id); it != all.end()) {
    reported = true;
    status = it->second.Status;
    lastInsert = it->second.LastInsert;
    lastError = it->second.LastError;
  } else if (!t->Enabled) {
    status = "disabled";
  }
  int64_t backlog = 0;
  bool paused = false;
  if (logger) {
    tablelog::BufferHealth b = logger->Buffer();
    // Buffer takes no table id, so this number covers the logger's whole buffer, not just this
    // table: 1200 rows and 300 pending rows give 1500 for whichever table is asked about.
    backlog = b.Rows + b.PendingRows;
    paused = logger->Paused();
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("status", status)
        .Field("logMode", t->LogMode)
        .Field("intervalMs", t->IntervalMs)
        .Field("enabled", t->Enabled)
        .Key("lastInsert");
    if (lastInsert)
      j.String(core::FormatTime(*lastInsert));
    else
      j.Null();
    // lastError is left out when the logger has no report, while lastInsert is present in either
    // case, as null if unknown.
    if (reported) j.Field("lastError", lastError);
    j.Field("backlogRows", backlog).Field("paused", paused).EndObject();
  });
}

}  // namespace kel::api
