// A person's install of the update on offer: the refusals, the backup before it, the
// audit entry and the start of the detached install, in that order.
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::backup {
class Runner;
}
namespace kel::store {
class Q;
}

namespace kel::updates {

class Manager;

// Who installs.
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

struct InstallRequest {
  std::string Version;      // the version on offer, as the person saw it
  bool SkipBackup = false;  // start without the backup first
  bool Paired = false;      // this server is one of a redundant pair
};

// Refusals (core::Error): UPDATE_PAIR on a server of a pair, UPDATE_RUNNING while an
// install runs, UPDATE_GONE when the version is no longer the one on offer,
// UPDATE_BACKUP_FAILED when the backup before it fails (one already running counts as
// made), UPDATE_FAILED when the install cannot start. backups and db may be null: no
// backup, no audit entry. The entry is written before the install starts; the install
// goes on when it cannot be written.
kel::Err Install(const core::Context& ctx, Manager& m, backup::Runner* backups, store::Q* db,
                 const Actor& by, const InstallRequest& q,
                 const core::Clock& clock = core::RealClock());

}  // namespace kel::updates
