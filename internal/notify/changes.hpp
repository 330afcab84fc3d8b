// A person's change of the notification settings, with its audit entry, and the keeping
// of the secrets the settings page shows hidden. A refusal is model::Errors of one field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/notify/secrets.hpp"

namespace kel::store {
class Q;
}

namespace kel::notify {

class Notifier;

// Who acts.
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

// Takes held's password into an empty incoming one when both name the same server;
// refused (field "smtp.password") when the server changed.
kel::Err KeepPassword(SMTP& incoming, const SMTP& held);
// KeepHiddenHeader, refused (at field) when there is no stored value to take.
kel::Err KeepHeader(Rule& incoming, const std::vector<Rule>& stored, std::string field);

// Saves c as the configuration in force: the hidden secrets taken from the notifier's,
// checked, sealed, stored with its audit entry (the redacted copy), then handed to the
// notifier. The configuration now in force.
kel::Result<Config> SaveConfig(const core::Context& ctx, store::Q& db, Notifier& n, const Actor& by,
                               Config c, const core::Clock& clock = core::RealClock());

}  // namespace kel::notify
