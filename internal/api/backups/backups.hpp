// The administrators' backup routes: the list with the runner's status, a backup at
// once, the schedule (the settings row "backup") and the download of a dump.
#pragma once

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/backup/backup.hpp"

namespace kel::store {
class Pool;
class Q;
}  // namespace kel::store

namespace kel::api {

class RouteSet;

// The stored schedule over the defaults, each broken field reset to its default; never
// fails. The backup runner's settings and the retention archive switch read it.
backup::Settings BackupSettings(const core::Context& ctx, store::Q& q);

struct BackupDeps {
  store::Pool* db = nullptr;
  backup::Runner* runner = nullptr;  // none: every route answers 503
};

class BackupRoutes {
 public:
  BackupRoutes(Server& srv, BackupDeps deps) : srv_(srv), d_(deps) {}
  // listBackups, backupNow, putBackupSettings, backupFile.
  void Register(RouteSet& s);

  void listBackups(Response& w, Request& r);
  void backupNow(Response& w, Request& r);
  void putBackupSettings(Response& w, Request& r);
  void backupFile(Response& w, Request& r);

 private:
  bool backupsReady(Response& w);
  Server& srv_;
  BackupDeps d_;
};

}  // namespace kel::api
