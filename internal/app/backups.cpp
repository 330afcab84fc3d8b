// The backup part of the run: the runner over the configured database, its settings
// read from the settings row, its failures told through the notifier, its schedule as
// the managed service "backups", and the administrators' backup routes.
#include "internal/app/backups.hpp"

#include <filesystem>

#include "internal/api/backups/backups.hpp"
#include "internal/app/steps.hpp"
#include "internal/backup/backup.hpp"
#include "internal/notify/notify.hpp"
#include "internal/services/services.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

namespace fs = std::filesystem;

std::function<void(const Err&)> BackupFailNotice(notify::Notifier* n) {
  return [n](const Err& e) {
    if (!n) return;
    n->System("Backup failed",
              "The Kelvanor backup could not be made: " + e.Text() +
                  ". Kelvanor tries again every hour. Check the backup folder (free space, "
                  "permissions) in the backup settings, or start a backup at once.");
  };
}

Err StartBackups(const StepEnv& env, runState& s) {
  store::Pool& pool = s.st->Pool();
  const fs::path home = fs::path(env.dataDir).parent_path();
  backup::RunnerOptions o;
  o.DBURL = env.cfg.Database.URL;
  o.Home = home.string();
  o.ConfigPath = (home / "config.yaml").string();
  o.Settings = [&pool](const core::Context& ctx) { return api::BackupSettings(ctx, pool); };
  o.Log = env.log.With({{"module", "backup"}});
  o.OnFail = BackupFailNotice(s.notifier.get());
  s.backups = std::make_unique<backup::Runner>(std::move(o));
  backup::Runner& r = *s.backups;
  AddLater(s, "backups", [&r](const core::Context& c) { r.Run(c); });
  s.backupRoutes =
      std::make_unique<api::BackupRoutes>(*s.server, api::BackupDeps{&pool, s.backups.get()});
  s.backupRoutes->Register(s.routes);
  return {};
}

}  // namespace kel::app
