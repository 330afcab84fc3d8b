// Two-step sign-in (RFC 6238 codes from an authenticator app): set-up with the
// password, confirmation with a first code, switching off, and an administrator's
// reset. Password checks here share the re-check throttle with every other password
// confirmation of the system.
#include "internal/api/accounts/auth.hpp"
#include "internal/api/respond.hpp"
#include "internal/auth/totp.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"
#include "internal/store/totp.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace {
constexpr std::string_view kIssuer = "Kelvanor";
constexpr std::string_view kWrongPassword = "The password is not correct";
}  // namespace

kel::Err Accounts::removeTwoFactor(const Request& r, int64_t accountID, const User& actor) {
  return store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::DeleteTOTP(r.ctx, tx, accountID)) return e;
    return store::AppendAudit(
        r.ctx, tx, {actor.ID, actor.Username, "two_factor_off", "user", idStr(accountID), {}},
        srv_.clock());
  });
}

void Accounts::setupTwoFactor(Response& w, Request& r) {
  std::string password;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("password", password); }, kMaxJSONBody))
    return;
  const User& me = currentUser(r);
  if (recheckLocked(w, me.ID)) return;
  Result<store::User> account = store::GetUser(r.ctx, *d_.db, me.ID);
  if (!account) {
    srv_.fail(w, r, account.err());
    return;
  }
  if (!CheckPassword(r.ctx, password, *account)) {
    if (!recheckFailed(w, me.ID)) validationError(w, "password", kWrongPassword);
    return;
  }
  srv_.rechecks().Succeed(std::to_string(me.ID));
  Result<store::TOTPState> st = store::GetTOTP(r.ctx, *d_.db, *d_.totp, me.ID);
  if (!st) {
    srv_.fail(w, r, st.err());
    return;
  }
  if (st->Enabled) {
    validationError(w, "password", "Two-step sign-in is already on");
    return;
  }
  std::string secret = auth::NewTOTPSecret();
  if (kel::Err err = store::SetTOTPPending(r.ctx, *d_.db, *d_.totp, me.ID, secret)) {
    srv_.fail(w, r, err);
    return;
  }
  std::string uri = auth::TOTPURI(kIssuer, account->Username, secret);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("secret", secret).Field("uri", uri).EndObject();
  });
}

void Accounts::enableTwoFactor(Response& w, Request& r) {
  std::string code;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("code", code); }, kMaxJSONBody))
    return;
  const User& me = currentUser(r);
  Result<store::TOTPState> st = store::GetTOTP(r.ctx, *d_.db, *d_.totp, me.ID);
  if (!st) {
    srv_.fail(w, r, st.err());
    return;
  }
  std::optional<int64_t> step;
  if (!st->Enabled && !st->Secret.empty())
    step = auth::CheckTOTP(st->Secret, code, srv_.clock().Now());
  if (!step) {
    validationError(w, "code",
                    "That code is not correct. Check the clock on your phone and try the next "
                    "code.");
    return;
  }
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::EnableTOTP(r.ctx, tx, me.ID, *step, st->Stored)) return e;
    return store::AppendAudit(
        r.ctx, tx, {me.ID, me.Username, "two_factor_on", "user", idStr(me.ID), {}}, srv_.clock());
  });
  if (Is(err, store::NotFound())) {
    // Another set-up (another tab) replaced the checked secret, or it is on already: the
    // code belongs to a secret that is no longer the one waiting.
    validationError(w, "code",
                    "That code is not correct. Check the clock on your phone and try the next "
                    "code.");
    return;
  }
  if (err) {
    srv_.fail(w, r, err);
    return;
  }
  w.WriteHeader(204);
}

void Accounts::disableTwoFactor(Response& w, Request& r) {
  std::string password, code;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("password", password).Str("code", code); }, kMaxJSONBody))
    return;
  const User& me = currentUser(r);
  if (recheckLocked(w, me.ID)) return;
  Result<store::User> account = store::GetUser(r.ctx, *d_.db, me.ID);
  if (!account) {
    srv_.fail(w, r, account.err());
    return;
  }
  if (!CheckPassword(r.ctx, password, *account)) {
    if (!recheckFailed(w, me.ID)) validationError(w, "password", kWrongPassword);
    return;
  }
  Result<store::TOTPState> st = store::GetTOTP(r.ctx, *d_.db, *d_.totp, me.ID);
  if (!st) {
    srv_.fail(w, r, st.err());
    return;
  }
  if (st->Enabled && !auth::CheckTOTP(st->Secret, code, srv_.clock().Now())) {
    if (!recheckFailed(w, me.ID)) validationError(w, "code", "That code is not correct");
    return;
  }
  srv_.rechecks().Succeed(std::to_string(me.ID));
  if (kel::Err err = removeTwoFactor(r, me.ID, me)) {
    srv_.fail(w, r, err);
    return;
  }
  w.WriteHeader(204);
}

void Accounts::resetTwoFactor(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err err = removeTwoFactor(r, *id, currentUser(r))) {
    srv_.fail(w, r, err);
    return;
  }
  w.WriteHeader(204);
}

}  // namespace kel::api
