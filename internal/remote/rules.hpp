// A person's change of the remote-access switch and the rules for people from outside,
// stored in one transaction with an audit entry per setting changed. A refusal is
// model::Errors of one field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::store {
class Q;
}

namespace kel::remote {

// Who acts.
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

// Absent members stay as they are.
struct RulesChange {
  std::optional<bool> On;            // the tunnel (settings row remote_access_off)
  std::optional<bool> AdminTwoStep;  // remote_admin_password_only, inverted
  std::optional<std::string> Mode;   // remote_control: "off", "supervisors" or "all"
};

// Refused when nothing is given (field "on") or for another mode (field
// "remoteControl"). The running tunnel is the caller's to switch.
kel::Err SetRules(const core::Context& ctx, store::Q& db, const Actor& by, const RulesChange& c,
                  const core::Clock& clock = core::RealClock());

}  // namespace kel::remote
