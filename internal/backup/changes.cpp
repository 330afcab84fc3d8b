// A backup now and the schedule's change, with their audit entries.
#include "internal/backup/changes.hpp"

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"

namespace kel::backup {

Result<Backup> BackupNow(const core::Context& ctx, Runner& runner, store::Q& db, const Actor& by,
                         const core::Clock& clock) {
  Result<Backup> b = runner.Now(ctx);
  if (!b) {
    if (kel::Is(b.err(), ErrRunning()))
      return core::E("BACKUP_RUNNING", "A backup is already running.");
    return core::E("BACKUP_FAILED", "The backup failed: " + b.err().Text());
  }
  std::string after;
  core::JsonWriter j(after);
  WriteJSON(j, *b);
  (void)store::Audit(store::WithAuditUser(ctx, by.ID), db, by.Username, "create", "backup", 0,
                     std::nullopt, after, clock);
  return b;
}

kel::Err SaveSettings(const core::Context& ctx, store::Q& db, const Actor& by, const Settings& s,
                      const core::Clock& clock) {
  if (auto [field, message] = s.Validate(); !field.empty())
    return model::Invalid(std::move(field), std::move(message));
  const std::string value = SettingsJSON(s);
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err err = store::PutSetting(ctx, tx, kSettingsKey, value)) return err;
    return store::Audit(store::WithAuditUser(ctx, by.ID), tx, by.Username, "update", "settings", 0,
                        std::nullopt, "{\"backup\":" + value + "}", clock);
  });
}

}  // namespace kel::backup
