// The update routes over the update manager.
#include "internal/api/updates/updates.hpp"

#include "internal/api/identity.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/backup/backup.hpp"
#include "internal/core/json.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"
#include "internal/updates/manager.hpp"

namespace kel::api {
namespace {

constexpr size_t kInstallBody = 8 << 20;

void writeView(Response& w, int status, const updates::Status& st, bool pair) {
  writeJSON(w, status, [&](core::JsonWriter& j) {
    j.BeginObject();
    updates::WriteStatusFields(j, st);
    j.Field("pair", pair).EndObject();
  });
}

}  // namespace

void UpdateRoutes::Register(RouteSet& s) {
  s.Handle("updateStatus", [this](Response& w, Request& r) { updateStatus(w, r); });
  s.Handle("updateCheck", [this](Response& w, Request& r) { updateCheck(w, r); });
  s.Handle("updateInstall", [this](Response& w, Request& r) { updateInstall(w, r); });
}

bool UpdateRoutes::updateReady(Response& w) {
  if (d_.manager) return true;
  writeError(w, "UPDATES_OFF", "Updates are not available on this server.");
  return false;
}

void UpdateRoutes::updateStatus(Response& w, Request&) {
  if (!updateReady(w)) return;
  writeView(w, 200, d_.manager->Status(), srv_.redundancy() != nullptr);
}

void UpdateRoutes::updateCheck(Response& w, Request& r) {
  if (!updateReady(w)) return;
  writeView(w, 200, d_.manager->Check(r.ctx), srv_.redundancy() != nullptr);
}

// These codes are not refusals of the shared table: each is written with its status.
void UpdateRoutes::updateInstall(Response& w, Request& r) {
  if (!updateReady(w)) return;
  std::string version;
  bool skipBackup = false;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("version", version).Bool("skipBackup", skipBackup); },
          kInstallBody))
    return;
  if (srv_.redundancy())
    return writeError(w, "UPDATE_PAIR",
                      "This server is part of a pair. Update it by hand: first the Standby, then "
                      "switch over, then the other server.");
  const updates::Status st = d_.manager->Status();
  if (st.installing) return writeError(w, "UPDATE_RUNNING", "an update is already being installed");
  if (!st.available || st.available->version != version)
    return writeError(w, "UPDATE_GONE", "this update is no longer available; check again");
  if (!skipBackup && d_.backups) {
    Result<backup::Backup> b = d_.backups->Now(r.ctx);
    if (!b && !kel::Is(b.err(), backup::ErrRunning()))
      return writeError(w, "UPDATE_BACKUP_FAILED",
                        "The backup before the update failed: " + b.err().Text());
  }
  if (d_.db) {
    const User& u = currentUser(r);
    std::string before, after;
    core::JsonWriter(before).BeginObject().Field("version", st.current).EndObject();
    core::JsonWriter(after)
        .BeginObject()
        .Field("version", version)
        .Field("source", st.available->source)
        .Field("skipBackup", skipBackup)
        .EndObject();
    (void)store::Audit(store::WithAuditUser(r.ctx, u.ID), *d_.db, u.Username, "update", "software",
                       0, before, after, srv_.clock());
  }
  if (kel::Err e = d_.manager->Install(version)) return writeError(w, "UPDATE_FAILED", e.Text());
  writeView(w, 202, d_.manager->Status(), false);
}

}  // namespace kel::api
