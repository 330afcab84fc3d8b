// The OEE set-up changes, each one function: its checks, one transaction with the write
// and the audit entry. A refusal is an error value (model::Errors, a core::Error or the
// store's errors) that rolls the transaction back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/oee/config.hpp"

namespace kel::store {
class Q;
}

namespace kel::oee {

// Who changes.
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

struct SavedConfig {
  Config Stored;
  // One sentence per chosen tag that no data table logs, so OEE has no history for it.
  std::vector<std::string> Warnings;
};
// Checks c against the plant's shift names and the tags, and stores it as the machine's
// configuration (c.MachineID), updated by the actor.
Result<SavedConfig> SaveConfig(const core::Context& ctx, store::Q& db, const Actor& by, Config c,
                               const std::vector<std::string>& shiftNames,
                               const core::Clock& clock);
// The store's not-found error when the machine has none.
kel::Err RemoveConfig(const core::Context& ctx, store::Q& db, const Actor& by, int64_t machineID,
                      const core::Clock& clock);
// Checks and stores the plant's colour thresholds.
kel::Err SaveSettings(const core::Context& ctx, store::Q& db, const Actor& by, const Settings& s,
                      const core::Clock& clock);

}  // namespace kel::oee
