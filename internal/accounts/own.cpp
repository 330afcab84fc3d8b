/*
 * Carries out what signed-in people change on their own account: idle sign-out, profile, password
 * and two-step sign-in. Steps that need the password share one throttle key per account, so wrong
 * tries in one of them count towards the lock in the others. Two-step sign-in takes two calls:
 * StartTwoFactor stores a pending secret, and EnableTwoFactor turns it on once a code proves that
 * the phone has it. Writes that are audited share a transaction with their entry.
 */
#include "internal/accounts/own.hpp"

#include <fmt/format.h>

#include "internal/accounts/internal.hpp"
#include "internal/accounts/rules.hpp"
#include "internal/auth/auth.hpp"
#include "internal/auth/totp.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"
#include "internal/store/totp.hpp"

namespace kel::accounts {

using namespace detail;

namespace {

constexpr std::string_view kIssuer = "Kelvanor";
constexpr std::string_view kWrongPassword = "The password is not correct";
constexpr std::string_view kHintPassword = "Type your password to change the hint";
constexpr std::string_view kWrongCode =
    "That code is not correct. Check the clock on your phone and try the next code.";

}  // namespace

// ---- idle sign-out, profile, password ----

Result<OwnIdle> SetIdle(const core::Context& ctx, const Env& env, const Actor& me, bool kiosk,
                        const IdleChoice& c) {
  if (kiosk) return Invalid("enabled", "Kiosk accounts are never signed out for being idle");
  // Stays as constructed when the person follows the site's setting, and is then stored that way
  // in place of an earlier choice.
  OwnIdle own;
  if (!c.UseSite) {
    // The range is checked even when Enabled is false, since the minutes are stored either way.
    // 1440 minutes are 24 hours.
    if (c.Minutes < 1 || c.Minutes > 1440)
      return Invalid("minutes", "Idle sign-out must be 1 to 1440 minutes");
    own.Enabled = c.Enabled;
    own.Minutes = c.Minutes;
  }
  // The entry records the choice as it was sent, so with useSite true it still shows the minutes
  // that were not stored.
  std::string sent;
  {
    core::JsonWriter j(sent);
    j.BeginObject()
        .Field("useSite", c.UseSite)
        .Field("enabled", c.Enabled)
        .Field("minutes", c.Minutes)
        .EndObject();
  }
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::SetUserIdle(ctx, tx, me.ID, own.Enabled, own.Minutes)) return e;
    return auditUser(ctx, tx, me, "update", me.ID, {{"idleSignOut", sent}}, env.clock);
  });
  if (err) return err;
  return own;
}

Result<store::User> UpdateProfile(const core::Context& ctx, const Env& env, const Actor& me,
                                  ProfileChange p) {
  p.DisplayName = std::string(core::TrimSpace(p.DisplayName));
  p.Email = std::string(core::TrimSpace(p.Email));
  p.Phone = std::string(core::TrimSpace(p.Phone));
  if (RuneCount(p.DisplayName) > 100)
    return Invalid("displayName", "Keep the name under 100 characters");
  if (!p.Email.empty() && !PlainEmail(p.Email))
    return Invalid("email", fmt::format("{}, or leave it empty", kEmailMessage));
  if (RuneCount(p.Phone) > 40) return Invalid("phone", "Keep the phone number under 40 characters");
  std::string cleaned;
  // Without a hint in the change the stored one stays; an empty hint clears it and needs no
  // password; any other text needs the password.
  if (p.Hint) {
    // Cleaned first without a password, so a hint that is refused anyway does not cost a counted
    // password try.
    CleanedHint c = CleanHint(*p.Hint, "");
    if (!c.message.empty()) return Invalid("hint", c.message);
    if (!c.hint.empty()) {
      // A wrong password counts against the re-checks but is answered as the hint's.
      if (!CheckPasswordLimited(ctx, env, env.rechecks, me.ID, p.Password))
        return Invalid("password", kHintPassword);
      // Cleaned again, now against the password that has just been proved right, since a hint can
      // be unfit because of the password itself.
      c = CleanHint(*p.Hint, p.Password);
      if (!c.message.empty()) return Invalid("hint", c.message);
    }
    cleaned = std::move(c.hint);
  }
  std::string details;
  {
    // The entry says whether a hint was sent, never its text.
    core::JsonWriter j(details);
    j.BeginObject()
        .Field("displayName", p.DisplayName)
        .Field("email", p.Email)
        .Field("phone", p.Phone)
        .Field("hintChanged", p.Hint.has_value())
        .EndObject();
  }
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::UpdateOwnProfile(ctx, tx, me.ID, p.DisplayName, p.Email, p.Phone))
      return e;
    if (p.Hint)
      if (kel::Err e = store::SetPasswordHint(ctx, tx, me.ID, cleaned)) return e;
    return auditUser(ctx, tx, me, "update", me.ID, {{"profile", details}}, env.clock);
  });
  if (err) return err;
  // Read again after the commit, so the caller gets the account as stored.
  return store::GetUser(ctx, env.db, me.ID);
}

Result<store::User> ChangePassword(const core::Context& ctx, const Env& env, int64_t userID,
                                   const PasswordChange& c) {
  Result<store::User> u = store::GetUser(ctx, env.db, userID);
  if (!u) return u.err();
  if (u->AuthSource == "directory")
    return Invalid("currentPassword",
                   "This password is managed by your company directory. Change it there.");
  // A person who must change the password may leave the current one out. If they send it all the
  // same, it is checked and counted like anyone's.
  const bool forced = u->MustChangePassword && c.Current.empty();
  if (!forced) {
    // Asked before the check, so even the right password is refused while the lock lasts.
    if (kel::Err e = recheckLocked(env, u->ID)) return e;
    if (!env.hasher.CheckPassword(u->PasswordHash, c.Current))
      return recheckFailed(env, u->ID, "currentPassword", "The current password is not correct");
    env.rechecks.Succeed(recheckKey(u->ID));
  }
  if (std::string msg = auth::ValidatePassword(c.Next, u->Username); !msg.empty())
    return Invalid("newPassword", msg);
  // Unforced, the current password was just verified, so comparing the two texts is enough.
  // Forced, no current text was given, so the new password is tried against the stored hash.
  if ((!forced && c.Next == c.Current) ||
      (forced && env.hasher.CheckPassword(u->PasswordHash, c.Next)))
    return Invalid("newPassword", "Choose a password different from the current one");
  std::string cleaned;
  if (c.Hint) {
    // Checked against the new password, the one the hint will belong to.
    CleanedHint h = CleanHint(*c.Hint, c.Next);
    if (!h.message.empty()) return Invalid("hint", h.message);
    cleaned = std::move(h.hint);
  }
  // Hashed before the transaction opens, so no connection or row is held during the slow work.
  Result<std::string> hash = env.hasher.HashPassword(c.Next);
  if (!hash) return hash.err();
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::SetUserPassword(ctx, tx, u->ID, *hash, false)) return e;
    if (c.Hint)
      if (kel::Err e = store::SetPasswordHint(ctx, tx, u->ID, cleaned)) return e;
    // An empty id to keep would end this session too: keep a name no session has.
    const std::string keep = c.KeepSession.empty() ? "-" : c.KeepSession;
    if (kel::Err e = env.gate.EndSessions(ctx, tx, u->ID, keep)) return e;
    return auditUser(ctx, tx, {u->ID, u->Username}, "password_change", u->ID, {}, env.clock);
  });
  if (err) return err;
  // The other sessions ended with the old password; so do their live channels, which
  // would otherwise write as this user until their next re-check.
  env.gate.CutOff(ctx, u->ID, c.KeepSession);
  return store::GetUser(ctx, env.db, u->ID);
}

kel::Err RecheckPassword(const core::Context& ctx, const Env& env, int64_t userID,
                         std::string_view password, std::string_view field,
                         std::string_view message) {
  // An account that cannot be read returns the store's error and counts no failure.
  Result<store::User> account = store::GetUser(ctx, env.db, userID);
  if (!account) return account.err();
  if (kel::Err e = recheckLocked(env, userID)) return e;
  // An empty password, a disabled account and a wrong password are counted and answered alike, so
  // the caller cannot tell them apart.
  if (password.empty() || account->Disabled || !CheckPassword(ctx, env, password, *account))
    return recheckFailed(env, userID, field, message);
  env.rechecks.Succeed(recheckKey(userID));
  return {};
}

// ---- two-step sign-in ----

Result<TwoFactorSetup> StartTwoFactor(const core::Context& ctx, const Env& env, const Actor& me,
                                      std::string_view password, const store::TOTPBox& box) {
  // The password is asked for again although the person is signed in, so an open session alone
  // cannot begin a set-up.
  if (kel::Err e = recheckLocked(env, me.ID)) return e;
  Result<store::User> account = store::GetUser(ctx, env.db, me.ID);
  if (!account) return account.err();
  if (!CheckPassword(ctx, env, password, *account))
    return recheckFailed(env, me.ID, "password", kWrongPassword);
  env.rechecks.Succeed(recheckKey(me.ID));
  Result<store::TOTPState> st = store::GetTOTP(ctx, env.db, box, me.ID);
  if (!st) return st.err();
  // Refused after the password check, and before a new secret could be stored over the one in use.
  if (st->Enabled) return Invalid("password", "Two-step sign-in is already on");
  TwoFactorSetup out;
  out.Secret = auth::NewTOTPSecret();
  // Stored as pending before it is returned: sign-in does not depend on it until EnableTwoFactor
  // has seen a code.
  if (kel::Err err = store::SetTOTPPending(ctx, env.db, box, me.ID, out.Secret)) return err;
  out.URI = auth::TOTPURI(kIssuer, account->Username, out.Secret);
  return out;
}

kel::Err EnableTwoFactor(const core::Context& ctx, const Env& env, const Actor& me,
                         std::string_view code, const store::TOTPBox& box) {
  Result<store::TOTPState> st = store::GetTOTP(ctx, env.db, box, me.ID);
  if (!st) return st.err();
  // Stays empty when two-step sign-in is already on, when no set-up was started, or when the code
  // is wrong; the three get the same answer.
  std::optional<int64_t> step;
  if (!st->Enabled && !st->Secret.empty())
    step = auth::CheckTOTP(st->Secret, code, env.clock.Now());
  if (!step) return Invalid("code", kWrongCode);
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    // st->Stored ties the change to the secret the code was checked against. If another set-up
    // replaced it in between, the store answers NotFound and nothing is turned on.
    if (kel::Err e = store::EnableTOTP(ctx, tx, me.ID, *step, st->Stored)) return e;
    return auditUser(ctx, tx, me, "two_factor_on", me.ID, {}, env.clock);
  });
  // Another set-up (another tab) replaced the checked secret, or it is on already: the
  // code belongs to a secret that is no longer the one waiting.
  if (kel::Is(err, store::NotFound())) return Invalid("code", kWrongCode);
  return err;
}

kel::Err DisableTwoFactor(const core::Context& ctx, const Env& env, const Actor& me,
                          std::string_view password, std::string_view code,
                          const store::TOTPBox& box) {
  if (kel::Err e = recheckLocked(env, me.ID)) return e;
  Result<store::User> account = store::GetUser(ctx, env.db, me.ID);
  if (!account) return account.err();
  if (!CheckPassword(ctx, env, password, *account))
    return recheckFailed(env, me.ID, "password", kWrongPassword);
  Result<store::TOTPState> st = store::GetTOTP(ctx, env.db, box, me.ID);
  if (!st) return st.err();
  // A code is needed only while two-step sign-in is on; a set-up that was started but not finished
  // can be dropped with the password alone. A wrong code counts under the same key as a wrong
  // password.
  if (st->Enabled && !auth::CheckTOTP(st->Secret, code, env.clock.Now()))
    return recheckFailed(env, me.ID, "code", "That code is not correct");
  // Cleared only after both checks. Clearing it after the password alone would reset the count on
  // each try, and wrong codes would never add up to a lock.
  env.rechecks.Succeed(recheckKey(me.ID));
  return RemoveTwoFactor(ctx, env, me, me.ID);
}

// Checks no password or code itself, so callers must have settled that by may do this. The actor
// and the account can differ; the entry names both.
kel::Err RemoveTwoFactor(const core::Context& ctx, const Env& env, const Actor& by,
                         int64_t accountID) {
  return store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    // The removal and its entry stand or fall together.
    if (kel::Err e = store::DeleteTOTP(ctx, tx, accountID)) return e;
    return auditUser(ctx, tx, by, "two_factor_off", accountID, {}, env.clock);
  });
}

}  // namespace kel::accounts
