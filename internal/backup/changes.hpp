// A person's changes of the backups: a backup at once and a new schedule, each with its
// audit entry. A refusal is an error value (a core::Error, or model::Errors for a field
// of the schedule).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/backup/backup.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::store {
class Q;
}

namespace kel::backup {

// The settings row that holds the schedule.
inline constexpr std::string_view kSettingsKey = "backup";

// Who acts.
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

// Makes a backup now and records it; refusals BACKUP_RUNNING while one is being made and
// BACKUP_FAILED. The backup stands when its entry cannot be written.
Result<Backup> BackupNow(const core::Context& ctx, Runner& runner, store::Q& db, const Actor& by,
                         const core::Clock& clock = core::RealClock());

// Checks s (the first broken field) and stores it as the schedule with its entry.
kel::Err SaveSettings(const core::Context& ctx, store::Q& db, const Actor& by, const Settings& s,
                      const core::Clock& clock = core::RealClock());

}  // namespace kel::backup
