// Sign-in: the first administrator of a new installation, sign-in with a password
// (local and directory accounts, one-time passwords, support accounts, two-step codes)
// under its throttles, and the directory settings. Every attempt that reaches the
// password step costs one password derivation or one directory bind, also for unknown
// and locked accounts, so answer times tell nothing; only an address that is locked is
// refused before any hashing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/store/users.hpp"

namespace kel::directory {
struct Config;
}
namespace kel::store {
class TOTPBox;
}

namespace kel::accounts {

// Makes the first administrator; SETUP_DONE once any account exists (a table lock makes
// it unique even when two set-ups race).
Result<store::User> SetUpFirstAdmin(const core::Context& ctx, const Env& env, std::string username,
                                    std::string_view password);

// A person's sign-out: the session id and the family it belongs to end, with the
// "logout" audit entry in the same transaction. The ids deleted; none when the session
// is gone already.
Result<std::vector<std::string>> SignOut(const core::Context& ctx, store::Q& db,
                                         std::string_view id, const core::Clock& clock);

// "u:<id>|<place>" for a known account, else "n:<lower-cased name>|<place>"; the place
// is the client address or "via-relay".
std::string LoginKey(int64_t userID, std::string_view username, std::string_view place);
// The typed name for logs and audit rows: control characters dropped, at most 64
// characters and "…".
std::string LoggedUsername(std::string_view typed);

struct SignInRequest {
  std::string Username, Password, Code;  // Username is trimmed
  std::string IP;                        // the client's address
  bool Remote = false;                   // through the remote-access relay
};
// The throttles: failures by client address, and by account key (LoginKey, at the
// address and for every attempt through the relay).
struct SignInThrottles {
  auth::Throttle& byAddress;
  auth::Throttle& byAccount;
};
// Whether the account, signing in as asked, must use two-step sign-in (the site's rule
// for administrators from outside).
using TwoStepRule = std::function<bool(const store::User&)>;
// The account signed in (its last sign-in and password hash stored, with the audit
// entry). Refusals: Locked (a throttle or the account's lock), INVALID_CREDENTIALS,
// DIRECTORY_NO_ACCESS, DIRECTORY_UNAVAILABLE, ONE_TIME_EXPIRED, ACCESS_ENDED,
// TWO_STEP_REQUIRED_REMOTE, TWO_FACTOR_REQUIRED, TWO_FACTOR_INVALID; each refusal after
// the password step leaves its login_failed entry.
Result<store::User> SignIn(const core::Context& ctx, const Env& env, SignInRequest q,
                           SignInThrottles t, const store::TOTPBox& totp,
                           const TwoStepRule& twoStep);

// The stored directory settings with the service password opened, and the time-out of
// Env::directoryTimeout.
kel::Err LoadDirectory(const core::Context& ctx, const Env& env, directory::Config& c);
// Checks and stores the settings (the service password sealed) with the audit entry.
kel::Err SaveDirectory(const core::Context& ctx, const Env& env, const Actor& by,
                       const directory::Config& c);

}  // namespace kel::accounts
