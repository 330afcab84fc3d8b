// The energy set-up changes, each one function: its checks, one transaction with the
// write and the audit entry. A refusal is an error value (model::Errors, a core::Error
// or the store's errors) that rolls the transaction back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/energy/energy.hpp"

namespace kel::store {
class Q;
}

namespace kel::energy {

// Who changes.
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

// Normalises, checks and stores m (m.ID 0: a new meter); the stored meter.
Result<Meter> SaveMeter(const core::Context& ctx, store::Q& db, const Actor& by, Meter m,
                        const core::Clock& clock);
kel::Err RemoveMeter(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                     const core::Clock& clock);

// Stores the tariff of t.Utility (NOT_FOUND for no such utility), its band names
// trimmed; the stored tariff.
Result<Tariff> SaveTariff(const core::Context& ctx, store::Q& db, const Actor& by, Tariff t,
                          const core::Clock& clock);

// The alert settings as sent: addresses untrimmed, the currency as typed (none: keep
// the stored one).
struct SettingsChange {
  std::vector<std::string> AlertEmails;
  bool SystemRules = false;
  std::optional<std::string> Currency;
};
// The stored settings: blank addresses dropped, the currency as its code.
Result<Settings> ChangeSettings(const core::Context& ctx, store::Q& db, const Actor& by,
                                const SettingsChange& in, const core::Clock& clock);

}  // namespace kel::energy
