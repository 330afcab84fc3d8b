// The backup routes over the runner and the settings row.
#include "internal/api/backups/backups.hpp"

#include <boost/json.hpp>

#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/servecontent.hpp"
#include "internal/backup/changes.hpp"
#include "internal/core/json.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
// Answers the requests to list backups, make one now, replace the settings and download a file,
// and reads the stored settings back in a usable form. Each request handler first checks that
// there is a runner and stops with SERVICE_STARTING when there is none. Failures of the runner,
// the save or the file transfer go to srv_.fail. Reading the settings reports no error: a missing
// or unreadable record gives the defaults, and a record with bad fields keeps its good ones.
backup::Settings BackupSettings(const core::Context& ctx, store::Q& q) {
  const backup::Settings defaults;
  Result<std::optional<std::string>> stored = store::GetSetting(ctx, q, backup::kSettingsKey);
  if (!stored || !*stored) return defaults;
  backup::Settings s = defaults;
  if (!backup::ReadSettings(**stored, s)) return defaults;
  // Validate names one bad field per pass, which is reset before asking again. A bad time and a
  // bad keep take two resets, and the third pass returns. The loop ends only if the default time,
  // the default keep and an empty dir pass Validate.
  for (;;) {
    auto [field, message] = s.Validate();
    if (field.empty()) return s;
    if (field == "time")
      s.time = defaults.time;
    else if (field == "keep")
      s.keep = defaults.keep;
    else
      s.dir.clear();
  }
}

void BackupRoutes::Register(RouteSet& s) {
  // The handlers capture this, so the BackupRoutes object must outlive the route set.
  auto h = [this](void (BackupRoutes::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("listBackups", h(&BackupRoutes::listBackups));
  s.Handle("backupNow", h(&BackupRoutes::backupNow));
  s.Handle("putBackupSettings", h(&BackupRoutes::putBackupSettings));
  s.Handle("backupFile", h(&BackupRoutes::backupFile));
}

// False means the error answer is already written, so the caller must return without writing more.
bool BackupRoutes::backupsReady(Response& w) {
  if (d_.runner) return true;
  writeError(w, "SERVICE_STARTING", "Backups are not available on this server");
  return false;
}

void BackupRoutes::listBackups(Response& w, Request& r) {
  if (!backupsReady(w)) return;
  Result<std::vector<backup::Backup>> list = d_.runner->List(r.ctx);
  if (!list) return srv_.fail(w, r, list.err());
  // Read only after the list succeeded, so a failed list is answered before any JSON is begun.
  const backup::Status st = d_.runner->Status(r.ctx);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("backups").BeginArray();
    for (const backup::Backup& b : *list) backup::WriteJSON(j, b);
    j.EndArray().Key("status");
    backup::WriteJSON(j, st);
    j.EndObject();
  });
}

void BackupRoutes::backupNow(Response& w, Request& r) {
  if (!backupsReady(w)) return;
  const User& u = currentUser(r);
  Result<backup::Backup> b =
      backup::BackupNow(r.ctx, *d_.runner, *d_.db, {u.ID, u.Username}, srv_.clock());
  if (!b) return srv_.fail(w, r, b.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { backup::WriteJSON(j, *b); });
}

void BackupRoutes::putBackupSettings(Response& w, Request& r) {
  if (!backupsReady(w)) return;
  // The body replaces the whole record: what it leaves out is false, empty or 0.
  backup::Settings s{false, "", 0, "", false};
  if (!readJSONLimit(
          w, r,
          [&s](JsonIn& in) {
            in.Bool("enabled", s.enabled)
                .Str("time", s.time)
                .Int("keep", s.keep)
                .Str("dir", s.dir)
                .Bool("archive", s.archive);
          },
          kMaxJSONBody))
    return;
  const User& u = currentUser(r);
  // A true Err means the save failed; the settings are sent back only after it succeeded.
  if (kel::Err e = backup::SaveSettings(r.ctx, *d_.db, {u.ID, u.Username}, s, srv_.clock()))
    return srv_.fail(w, r, e);
  writeJSON(w, 200, backup::SettingsJSON(s));
}

void BackupRoutes::backupFile(Response& w, Request& r) {
  if (!backupsReady(w)) return;
  const std::string name(r.Param("name"));
  const std::string path = d_.runner->File(r.ctx, name);
  // An empty path is how the runner reports a name it has no file for.
  if (path.empty()) return writeError(w, "NOT_FOUND", "No such backup.");
  w.Header().Set("Content-Disposition", "attachment; filename=\"tolvane_" + name + ".dump\"");
  if (kel::Err e = ServeFile(w, r, "application/octet-stream", path)) {
    // The header is set before sending because headers precede the body. On failure it has to go,
    // or the error answer would be offered as a .dump download.
    w.Header().Del("Content-Disposition");
    return srv_.fail(w, r, e);
  }
}

}  // namespace kel::api
