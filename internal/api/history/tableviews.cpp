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

namespace kel::api {
namespace {

constexpr size_t kMaxKeyBytes = 200;
constexpr size_t kMaxNameChars = 80;
constexpr size_t kMaxLayoutBytes = 65536;
const int kSupervisor = auth::RoleRank("supervisor");

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool knownRole(std::string_view r) {
  return r.empty() || r == "user" || r == "admin" || r == "viewer" || r == "supervisor";
}

// Whether the user may change or delete a view with this owner (none: shared).
bool mayChange(const User& u, std::optional<int64_t> owner) {
  if (!owner) return auth::RoleRank(u.Role) >= kSupervisor;
  return *owner == u.ID;
}

const kel::Err& notFoundErr() {
  static const kel::Err e = Refuse("NOT_FOUND", "Not found");
  return e;
}
const kel::Err& notYours() {
  static const kel::Err e = Refuse("FORBIDDEN", "This view is someone else's.");
  return e;
}

}  // namespace

void History::RegisterViews(RouteSet& s) {
  auto h = [this](void (History::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("listTableViews", h(&History::listTableViews));
  s.Handle("saveTableView", h(&History::saveTableView));
  s.Handle("deleteTableView", h(&History::deleteTableView));
}

void History::listTableViews(Response& w, Request& r) {
  std::string key(core::TrimSpace(r.Query("key")));
  if (key.empty()) return validationError(w, "key", "Which table?");
  const User& u = currentUser(r);
  auto rows = d_.db->Query(r.ctx,
                           "SELECT id, table_key, name, owner_id, role, is_default, layout::text, "
                           "created_by, updated_at FROM table_views WHERE table_key = $1 AND "
                           "(owner_id = $2 OR owner_id IS NULL) ORDER BY owner_id IS NULL, "
                           "lower(name)",
                           {key, u.ID});
  if (!rows) return srv_.fail(w, r, rows.err());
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
    if (!owner && auth::RoleRank(role) > rank) continue;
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
  const bool change = r.method == "PUT";
  std::string key, name, role, layout;
  bool shared = false, isDefault = false, hasLayout = false;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("key", key)
                .Str("name", name)
                .Str("role", role)
                .Bool("shared", shared)
                .Bool("isDefault", isDefault);
            hasLayout = in.Get("layout") != nullptr;
            if (hasLayout) in.Raw("layout", layout);
          },
          kMaxJSONBody))
    return;
  key = std::string(core::TrimSpace(key));
  name = std::string(core::TrimSpace(name));
  if (key.empty() || key.size() > kMaxKeyBytes) return validationError(w, "key", "Which table?");
  const size_t chars = runeCount(name);
  if (chars == 0 || chars > kMaxNameChars)
    return validationError(w, "name", "Give the view a name (at most 80 characters).");
  if (!hasLayout || layout.empty() || layout.size() > kMaxLayoutBytes)
    return validationError(w, "layout", "The view's layout is not valid.");
  if (!knownRole(role)) return validationError(w, "role", "Unknown role.");
  const User& u = currentUser(r);
  if (shared && auth::RoleRank(u.Role) < kSupervisor)
    return writeError(w, "FORBIDDEN", "Supervisors and administrators share views.", "shared");
  std::optional<int64_t> owner;
  if (!shared) {
    role.clear();
    owner = u.ID;
  }
  int64_t id = 0;
  if (change) {
    auto got = idParam(w, r, "id");
    if (!got) return;
    id = *got;
  }
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (change) {
      std::optional<int64_t> was;
      kel::Err se =
          tx.QueryRow(r.ctx, "SELECT owner_id FROM table_views WHERE id = $1 FOR UPDATE", {id})
              .Scan(was);
      if (kel::Is(se, store::NoRows())) return notFoundErr();
      if (se) return se;
      if (!mayChange(u, was)) return notYours();
      auto ex = tx.Exec(r.ctx,
                        "UPDATE table_views SET name = $2, owner_id = $3, role = $4, is_default = "
                        "$5, layout = $6::jsonb, updated_at = now() WHERE id = $1",
                        {id, name, owner, role, isDefault, layout});
      if (!ex) return ex.err();
    } else {
      kel::Err ie = tx.QueryRow(r.ctx,
                                "INSERT INTO table_views (table_key, name, owner_id, role, "
                                "is_default, layout, created_by) VALUES ($1, $2, $3, $4, $5, "
                                "$6::jsonb, $7) RETURNING id",
                                {key, name, owner, role, isDefault, layout, u.Username})
                        .Scan(id);
      if (ie) return ie;
    }
    if (isDefault) {
      auto ex = owner ? tx.Exec(r.ctx,
                                "UPDATE table_views SET is_default = false WHERE table_key = $1 "
                                "AND owner_id = $2 AND id <> $3",
                                {key, *owner, id})
                      : tx.Exec(r.ctx,
                                "UPDATE table_views SET is_default = false WHERE table_key = $1 "
                                "AND owner_id IS NULL AND role = $2 AND id <> $3",
                                {key, role, id});
      if (!ex) return ex.err();
    }
    return {};
  });
  if (e) return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) { j.BeginObject().Field("id", id).EndObject(); });
}

void History::deleteTableView(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  std::optional<int64_t> owner;
  kel::Err e =
      d_.db->QueryRow(r.ctx, "SELECT owner_id FROM table_views WHERE id = $1", {*id}).Scan(owner);
  if (kel::Is(e, store::NoRows())) return writeError(w, "NOT_FOUND", "Not found");
  if (e) return srv_.fail(w, r, e);
  if (!mayChange(currentUser(r), owner))
    return writeError(w, "FORBIDDEN", "This view is someone else's.");
  if (auto ex = d_.db->Exec(r.ctx, "DELETE FROM table_views WHERE id = $1", {*id}); !ex)
    return srv_.fail(w, r, ex.err());
  w.WriteHeader(204);
}

void History::appTableStatus(Response& w, Request& r) {
  int64_t id = 0;
  if (!allowedTable(w, r, "No table on your pages shows this data.", id)) return;
  auto t = store::GetDataTable(r.ctx, *d_.db, id, false);
  if (!t) return srv_.fail(w, r, t.err());
  const tablelog::Tables* logger = tables_.load();
  std::string status = "unknown", lastError;
  std::optional<core::WallTime> lastInsert;
  bool reported = false;
  auto all = tableStatus(logger);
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
    if (reported) j.Field("lastError", lastError);
    j.Field("backlogRows", backlog).Field("paused", paused).EndObject();
  });
}

}  // namespace kel::api
