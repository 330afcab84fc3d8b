// The install of an offered update on behalf of a person.
#include "internal/updates/install.hpp"

#include "internal/backup/backup.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/store/audit.hpp"
#include "internal/updates/manager.hpp"

namespace kel::updates {

// All refusals come before the backup and the audit entry, so a refused request leaves no trace.
kel::Err Install(const core::Context& ctx, Manager& m, backup::Runner* backups, store::Q* db,
                 const Actor& by, const InstallRequest& q, const core::Clock& clock) {
  if (q.Paired)
    return core::E("UPDATE_PAIR",
                   "This server is part of a pair. Update it by hand: first the Standby, then "
                   "switch over, then the other server.");
  const Status st = m.Status();
  if (st.installing) return core::E("UPDATE_RUNNING", "an update is already being installed");
  // The person agreed to one particular version; if the offer has changed since, nothing is
  // installed. Passing this check also makes st.available valid to use below.
  if (!st.available || st.available->version != q.Version)
    return core::E("UPDATE_GONE", "this update is no longer available; check again");
  if (!q.SkipBackup && backups) {
    Result<backup::Backup> b = backups->Now(ctx);
    // A backup that is already running does not stop the update; any other failure does. Without a
    // runner the step is skipped.
    if (!b && !kel::Is(b.err(), backup::ErrRunning()))
      return core::E("UPDATE_BACKUP_FAILED",
                     "The backup before the update failed: " + b.err().Text());
  }
  // Written before the install starts, so the entry exists even if the install fails. Its own
  // result is ignored, and a failed entry does not hold up the update.
  if (db) {
    std::string before, after;
    core::JsonWriter(before).BeginObject().Field("version", st.current).EndObject();
    core::JsonWriter(after)
        .BeginObject()
        .Field("version", q.Version)
        .Field("source", st.available->source)
        .Field("skipBackup", q.SkipBackup)
        .EndObject();
    (void)store::Audit(store::WithAuditUser(ctx, by.ID), *db, by.Username, "update", "software", 0,
                       before, after, clock);
  }
  if (kel::Err e = m.Install(q.Version)) return core::E("UPDATE_FAILED", e.Text());
  return {};
}

}  // namespace kel::updates
