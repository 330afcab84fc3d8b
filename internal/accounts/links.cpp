/*
 * Lets people who cannot sign in get a new password, by a mailed or handed-out link or by a
 * request that an administrator decides. A link starts as a token from RequestReset or Invite and
 * is spent in SetPasswordByLink; a request is stored by AskPasswordHelp and closed by
 * DecidePasswordRequest. Changes of a password write the hash, the end of the sessions and the
 * audit entry in one transaction, and call the gate's Unlocked and CutOff after the commit.
 * Lookups that find no usable account return an empty result instead of a refusal, so the caller
 * can answer alike.
 */
#include "internal/accounts/links.hpp"

#include "internal/accounts/internal.hpp"
#include "internal/accounts/rules.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"

namespace kel::accounts {

using namespace detail;

namespace {

using namespace std::chrono_literals;

constexpr core::Duration kResetValid = 30min;
constexpr core::Duration kInviteValid = 24h;
// The limit itself is allowed: a note of 500 characters passes, one of 501 is refused.
constexpr size_t kMaxNote = 500;
constexpr int kOneTimeLength = 10;
constexpr core::Duration kOneTimeValid = 24h;

// The account named by a typed user name; NotFound() for a name no text column can hold.
Result<store::User> byName(const core::Context& ctx, store::Q& q, std::string_view name) {
  // PostgreSQL text cannot contain a NUL byte, so no row could match; NotFound() lets callers
  // treat such a name like an unknown one.
  if (name.find('\0') != std::string_view::npos) return store::NotFound();
  return store::GetUserByName(ctx, q, name);
}

}  // namespace

// ---- links ----

Result<ResetRequest> RequestReset(const core::Context& ctx, const Env& env,
                                  std::string_view address, std::string_view ip,
                                  const SendLink& send) {
  ResetRequest out;
  if (address.empty() || address.find('\0') != std::string_view::npos) return out;
  Result<store::User> u = store::GetUserByEmail(ctx, env.db, address);
  if (!u) {
    // A real lookup failure travels inside the result, not as the function's error, so the caller
    // can record it and still give the usual answer.
    if (!kel::Is(u.err(), store::NotFound())) out.LookupError = u.err();
    return out;
  }
  // These accounts get the same empty result as an unknown address, with no token made and no
  // audit entry.
  if (u->Disabled || u->IsKiosk || u->AuthSource == "directory") return out;
  Result<std::string> token = store::NewUserToken(ctx, env.db, u->ID, store::kLinkReset,
                                                  kResetValid, std::nullopt, env.clock);
  if (!token) return token.err();
  // A mail failure does not fail the request: Sent stays false and the error's text goes into the
  // audit entry. Nobody is signed in here, so the entry names the account itself as the actor.
  out.SendError = send(*u, *token);
  out.Sent = !out.SendError;
  store::AuditDetails details{{"ip", jsonString(ip)}, {"emailed", out.Sent ? "true" : "false"}};
  if (out.SendError) details["error"] = jsonString(out.SendError.Text());
  // The request is answered even when its entry cannot be written.
  (void)auditUser(ctx, env.db, {u->ID, u->Username}, "password_reset_requested", u->ID,
                  std::move(details), env.clock);
  return out;
}

Result<store::TokenUser> SetPasswordByLink(const core::Context& ctx, const Env& env,
                                           std::string_view token, std::string_view password,
                                           std::string_view ip) {
  // Declared outside the transaction because the gate calls and the result need the account after
  // the commit.
  store::TokenUser used;
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    Result<store::TokenUser> t = store::LookupUserToken(ctx, tx, token, true);
    if (!t) return t.err();
    used = std::move(*t);
    const store::User& u = used.User;
    // The check needs the user name, so it follows the token lookup. A refusal here rolls back
    // before the link is used up, and the person can try again with the same link.
    if (std::string msg = auth::ValidatePassword(password, u.Username); !msg.empty())
      return Invalid("password", msg);
    Result<std::string> hash = env.hasher.HashPassword(password);
    if (!hash) return hash.err();
    if (kel::Err e = store::SetUserPassword(ctx, tx, u.ID, *hash, false)) return e;
    if (kel::Err e = store::UseUserToken(ctx, tx, u.ID)) return e;
    // Lifts the lock stored in the account's row; what the running server remembers of failed
    // sign-ins is dropped by Unlocked further down.
    if (kel::Err e = store::ExecOne(
            ctx, tx, "UPDATE users SET failed_logins = 0, locked_until = NULL WHERE id = $1",
            {u.ID}))
      return e;
    if (kel::Err e = env.gate.EndSessions(ctx, tx, u.ID, {})) return e;
    const std::string_view action =
        used.Kind == store::kLinkReset ? "password_reset" : "password_set_by_invite";
    return auditUser(ctx, tx, {u.ID, u.Username}, std::string(action), u.ID,
                     {{"ip", jsonString(ip)}}, env.clock);
  });
  if (err) return err;
  // Both calls wait for the commit: made earlier, they would unlock and disconnect the account for
  // a change that could still roll back.
  env.gate.Unlocked(used.User.ID);
  env.gate.CutOff(ctx, used.User.ID, {});
  return used;
}

Result<Invitation> Invite(const core::Context& ctx, const Env& env, const Actor& by, int64_t id) {
  Result<store::User> u = store::GetUser(ctx, env.db, id);
  if (!u) return u.err();
  // A directory account has no password here to set, so a link would be of no use to it.
  if (u->AuthSource == "directory")
    return Invalid("user", "This person signs in with the company directory");
  if (u->Disabled) return Invalid("user", "Enable the account first");
  Result<std::string> token =
      store::NewUserToken(ctx, env.db, u->ID, store::kLinkInvite, kInviteValid, by.ID, env.clock);
  if (!token) return token.err();
  // The link is handed out even when its entry cannot be written.
  (void)auditUser(ctx, env.db, by, "invite_link", u->ID, {}, env.clock);
  // The account is moved out last, since the audit entry above still reads its id.
  return Invitation{std::move(*u), std::move(*token)};
}

// ---- password help ----

std::string HintFor(const core::Context& ctx, store::Q& db, std::string_view typedName) {
  const std::string_view name = core::TrimSpace(typedName);
  // An '@' marks the input as an address, and addresses get no hint.
  if (name.empty() || name.find('@') != std::string_view::npos) return {};
  Result<store::User> u = byName(ctx, db, name);
  // A failed lookup also ends in the empty hint below, so the sign-in screen cannot tell it from
  // an unknown name.
  if (u && !u->Disabled && !u->IsKiosk && u->AuthSource != "directory") return u->PasswordHint;
  return {};
}

Result<HelpAsked> AskPasswordHelp(const core::Context& ctx, const Env& env, HelpRequest q) {
  q.Username = std::string(core::TrimSpace(q.Username));
  q.Note = std::string(core::TrimSpace(q.Note));
  if (q.Username.empty()) return Invalid("username", "Enter your user ID");
  if (RuneCount(q.Note) > kMaxNote) return Invalid("note", "Keep the note under 500 characters");
  HelpAsked out;
  Result<store::User> found = byName(ctx, env.db, q.Username);
  if (!found) {
    if (!kel::Is(found.err(), store::NotFound())) out.LookupError = found.err();
    return out;
  }
  const store::User& u = *found;
  // An account with AccessUntil set may not ask either; like the others it gets the empty result,
  // and nothing is stored.
  if (u.Disabled || u.IsKiosk || u.AuthSource == "directory" || u.AccessUntil) return out;
  out.ToRelay = u.Role == auth::kRoleAdmin && q.RelayUp;
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    // One pending request per person: asking again refreshes it.
    auto res = tx.Exec(ctx,
                       "INSERT INTO password_requests (user_id, note, ip, sent_to_tolvane) "
                       "VALUES ($1, $2, $3, $4) "
                       "ON CONFLICT (user_id) WHERE status = 'pending' DO UPDATE SET "
                       "note = EXCLUDED.note, ip = EXCLUDED.ip, created_at = now(), "
                       "sent_to_tolvane = password_requests.sent_to_tolvane OR "
                       "EXCLUDED.sent_to_tolvane",
                       {u.ID, q.Note, q.IP, out.ToRelay});
    if (!res) return res.err();
    store::AuditDetails details{{"ip", jsonString(q.IP)},
                                {"toTolvane", out.ToRelay ? "true" : "false"}};
    if (q.Remote) details["remote"] = "true";
    return auditUser(ctx, tx, {u.ID, u.Username}, "password_help_requested", u.ID,
                     std::move(details), env.clock);
  });
  if (err) return err;
  // u refers into found, so the account can be moved out only now that the transaction no longer
  // needs it.
  out.Account = std::move(*found);
  out.Note = std::move(q.Note);
  return out;
}

Result<HelpDecision> DecidePasswordRequest(const core::Context& ctx, const Env& env,
                                           const Actor& by, int64_t requestID, bool approve) {
  HelpDecision out;
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    std::string status;
    // FOR UPDATE holds the row until the transaction ends. When two administrators decide at once,
    // the second waits, then reads the new status and gets ALREADY_DECIDED.
    kel::Err e = tx.QueryRow(ctx,
                             "SELECT user_id, status FROM password_requests WHERE id = $1 "
                             "FOR UPDATE",
                             {requestID})
                     .Scan(out.UserID, status);
    if (kel::Is(e, store::NoRows())) return store::NotFound();
    if (e) return e;
    if (status != "pending")
      return store::NewConflict("ALREADY_DECIDED", "", "This request was already " + status + ".");
    // Compared with the person the request is for, so administrators cannot hand themselves a
    // one-time password this way.
    if (out.UserID == by.ID)
      return store::NewConflict(
          "OWN_REQUEST", "",
          "This is your own request: change your password from the user menu instead.");
    Result<store::User> person = store::GetUser(ctx, tx, out.UserID);
    if (!person) return person.err();
    out.Username = person->Username;
    if (approve) {
      // The database gets the hash; the plain password exists in out alone, for the administrator
      // to pass on.
      out.OneTimePassword = auth::RandomPassword(kOneTimeLength);
      Result<std::string> hash = env.hasher.HashPassword(out.OneTimePassword);
      if (!hash) return hash.err();
      out.OneTimeUntil = env.clock.Now() + kOneTimeValid;
      if (kel::Err e2 = store::SetOneTimePassword(ctx, tx, out.UserID, *hash, out.OneTimeUntil))
        return e2;
      if (kel::Err e2 = env.gate.EndSessions(ctx, tx, out.UserID, {})) return e2;
    }
    // Written in the same transaction as the new password, so a request cannot read as approved
    // while the old password still holds.
    auto res = tx.Exec(ctx,
                       "UPDATE password_requests SET status = $2, decided_by = $3, "
                       "decided_at = now() WHERE id = $1",
                       {requestID, std::string(approve ? "approved" : "rejected"), by.ID});
    if (!res) return res.err();
    return auditUser(ctx, tx, by, approve ? "password_reset" : "password_help_rejected", out.UserID,
                     {{"username", jsonString(out.Username)},
                      {"request", std::to_string(requestID)},
                      {"oneTime", approve ? "true" : "false"}},
                     env.clock);
  });
  if (err) return err;
  // A rejection leaves the password, the sessions and the locks alone, so the gate has nothing to
  // do.
  if (approve) {
    env.gate.Unlocked(out.UserID);
    env.gate.CutOff(ctx, out.UserID, {});
  }
  return out;
}

}  // namespace kel::accounts
