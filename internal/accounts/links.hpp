// One-use links and password help: the reset link asked for on the sign-in screen, the
// invitation an administrator makes, setting a password with a link, a person's
// request for a new password and the administrators' decision (a one-time password
// handed over in person, or a refusal). The e-mails themselves are the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/accounts/accounts.hpp"
#include "internal/store/links.hpp"
#include "internal/store/users.hpp"

namespace kel::accounts {

// Sends the link of token to the account; the failure is recorded with the request.
using SendLink = std::function<kel::Err(const store::User& account, std::string_view token)>;

// What became of a reset request. Every request is answered alike, whether an account
// has the address or not.
struct ResetRequest {
  bool Sent = false;     // a link went to an account's address
  kel::Err SendError;    // the mail's failure, when one was tried
  kel::Err LookupError;  // a failure to look the address up (not "no such address")
};
// address is the typed address, already cleaned (CleanEmail). An account that is
// disabled, a kiosk or a directory account gets no link. A failure to make the link is
// the error.
Result<ResetRequest> RequestReset(const core::Context& ctx, const Env& env,
                                  std::string_view address, std::string_view ip,
                                  const SendLink& send);

// Sets the account's password with a link and uses up its links; the sessions end.
// Refusals: store::ErrLinkInvalid() for a link that cannot be used, the password's.
Result<store::TokenUser> SetPasswordByLink(const core::Context& ctx, const Env& env,
                                           std::string_view token, std::string_view password,
                                           std::string_view ip);

// An invitation link for an account without its password.
struct Invitation {
  store::User Account;
  std::string Token;
};
Result<Invitation> Invite(const core::Context& ctx, const Env& env, const Actor& by, int64_t id);

// The password hint the sign-in screen shows for a typed user name: empty for an
// address, an unknown name, and accounts that are disabled, kiosks or the directory's.
std::string HintFor(const core::Context& ctx, store::Q& db, std::string_view typedName);

// A person's request for a new password; a second one while one waits replaces it.
struct HelpRequest {
  std::string Username, Note;  // trimmed
  std::string IP;
  bool Remote = false;   // through the remote-access relay
  bool RelayUp = false;  // the relay takes administrators' requests
};
struct HelpAsked {
  // The account whose request is stored; none when the name names no account that may
  // ask (answered alike).
  std::optional<store::User> Account;
  std::string Note;      // as stored
  bool ToRelay = false;  // an administrator's request, also for the relay
  kel::Err LookupError;  // a failure to look the name up (not "no such account")
};
Result<HelpAsked> AskPasswordHelp(const core::Context& ctx, const Env& env, HelpRequest q);

// An administrator's decision on a waiting request.
struct HelpDecision {
  int64_t UserID = 0;
  std::string Username;
  std::string OneTimePassword;  // approved only
  core::WallTime OneTimeUntil{};
};
// approve: a one-time password valid for a day replaces the person's password and ends
// their sessions. ALREADY_DECIDED, OWN_REQUEST.
Result<HelpDecision> DecidePasswordRequest(const core::Context& ctx, const Env& env,
                                           const Actor& by, int64_t requestID, bool approve);

}  // namespace kel::accounts
