// What every account change works with: who acts, the running server's hold on the
// account's sessions, and the password checks. The changes themselves are in users.hpp
// (administration), own.hpp (a person's own account), signin.hpp, links.hpp (one-use
// links and password help), support.hpp and apikeys.hpp. Each is one function: its
// checks, one transaction with the writes and the audit entry, then what the running
// server must drop of the account. A refusal is an error value (a core::Error, a
// store::Conflict, the store's errors, or Locked) that rolls the transaction back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::auth {
class PasswordHasher;
class Throttle;
}  // namespace kel::auth
namespace kel::core {
class Logger;
}
namespace kel::secretbox {
class Box;
}
namespace kel::store {
class Q;
struct User;
}  // namespace kel::store

namespace kel::accounts {

// Who acts: the signed-in person (id 0 and an empty name where nobody is).
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

// What the running server holds of an account's sessions beyond their rows: what it
// remembers of them through an outage, the momentary controls the account holds, its
// live connections and its sign-in locks. The API server implements it; the changes
// call it themselves, so no caller can leave it out. Called on the change's thread.
class SessionGate {
 public:
  virtual ~SessionGate() = default;
  // Inside the change's transaction q: deletes every session of the account except
  // keepID (empty: every one), through the server's own session end.
  virtual kel::Err EndSessions(const core::Context& ctx, store::Q& q, int64_t userID,
                               std::string_view keepID) = 0;
  // After a change that narrows what the account's sessions may do (the directory's
  // role): nothing remembered of them admits them any more.
  virtual void Narrowed(int64_t userID) = 0;
  // After the commit of a change that ends or narrows the account's sessions: Narrowed,
  // then, with keptID empty, the account's holds released and its live connections
  // closed; with keptID (the acting person's own session), the live connections of its
  // other sessions closed.
  virtual void CutOff(const core::Context& ctx, int64_t userID, std::string_view keptID) = 0;
  // After the commit of a new password or an unlock: the account's sign-in locks and
  // password re-check failures are forgotten.
  virtual void Unlocked(int64_t userID) = 0;
};

// Borrowed; everything outlives the call it is given to.
struct Env {
  store::Q& db;  // the pool
  auth::PasswordHasher& hasher;
  const core::Clock& clock;
  SessionGate& gate;
  // The failures of password re-checks by a signed-in person, by account id.
  auth::Throttle& rechecks;
  // The directory settings' box, for directory accounts' passwords; none: a directory
  // account's password is never right.
  const secretbox::Box* directoryBox = nullptr;
  // Bounds each directory step instead of the settings' time-out; 0: the settings'.
  core::Duration directoryTimeout{0};
  // Reloads the access view after accounts or roles change; none: no access view.
  std::function<void(const core::Context&)> usersChanged{};
  const core::Logger* log = nullptr;  // none: nothing is logged
};

// A refusal because a throttle holds the key: the wait until it lets go.
struct Locked final : ErrorValue {
  core::Duration Wait;
  explicit Locked(core::Duration wait) : Wait(wait) {}
  std::string Text() const override;
};
kel::Err ErrLocked(core::Duration wait);

// The one password check of a signed-in person: a directory account at the directory,
// any other against its stored hash.
bool CheckPassword(const core::Context& ctx, const Env& env, std::string_view password,
                   const store::User& account);
// The account's right password under throttle t (keyed by the account id): false
// without counting when locked or when the account cannot be read or is disabled; a
// failure counted for an empty or wrong password; the key forgotten on success.
bool CheckPasswordLimited(const core::Context& ctx, const Env& env, auth::Throttle& t,
                          int64_t userID, std::string_view password);

}  // namespace kel::accounts
