// What a person does with a server pair: a planned switchover with its audit entry, the
// one-time failover ticket that carries a browser tab's session to the partner, and the
// pair's recent events from the audit log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::api {
class Redundancy;
}
namespace kel::store {
class Q;
}

namespace kel::redundancy {

// Who acts.
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

// Starts a planned switchover in the pair's own tasks and records who asked; refused
// (SWITCHOVER_REFUSED, the pair's reason) with no entry. The switchover runs whether or
// not its entry could be written; a failed entry is logged on log.
kel::Err Switchover(const core::Context& ctx, store::Q& db, const api::Redundancy& pair,
                    const Actor& by, const core::Clock& clock, const core::Logger& log);

// How long a ticket can be redeemed.
inline constexpr auto kTicketLife = std::chrono::minutes(3);

// A new ticket (48 hex characters) for the session, replacing an older one; only its
// digest is stored, with issuer (this server's name). Refused UNAUTHENTICATED when the
// session has gone.
Result<std::string> IssueTicket(const core::Context& ctx, store::Q& db, std::string_view sessionID,
                                std::string_view issuer, const core::Clock& clock);

// The account behind a presented ticket, for the caller's sign-in rules.
struct TicketAccount {
  int64_t UserID = 0;
  bool IsKiosk = false, Disabled = false;
  std::optional<bool> IdleEnabled;
  std::optional<int64_t> IdleMinutes;
  core::WallTime LastSeen{};  // the session's
};
// Whether the account may still be signed in.
using AdmitFunc = std::function<bool(const TicketAccount&)>;

// The session a redeemed ticket carries over.
struct Carried {
  std::string SessionID;
  int64_t UserID = 0;
  core::WallTime Expires{};
};
// Redeems a ticket on the partner (self: this server's name). Refused UNAUTHENTICATED for
// an unknown ticket, one past its life, one issued by this server, an expired session or
// an account admit refuses. A known ticket is used up whatever the outcome; an accepted
// one marks the session seen now.
Result<Carried> RedeemTicket(const core::Context& ctx, store::Q& db, std::string_view ticket,
                             std::string_view self, const AdmitFunc& admit,
                             const core::Clock& clock);

// One event of the pair (an audit row whose action starts "redundancy_"): kind is the
// rest of the action; at, text and level are the details' where present (else the row's
// time, empty and "info").
struct Event {
  core::WallTime At{};
  std::string Kind, Text, Level;
};
// The newest events first, at most limit.
Result<std::vector<Event>> History(const core::Context& ctx, store::Q& db, int limit);

}  // namespace kel::redundancy
