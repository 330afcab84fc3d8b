// Two-step sign-in (RFC 6238 codes from an authenticator app): set-up with the
// password, confirmation with a first code, switching off, and an administrator's
// reset. Password checks here share the re-check throttle with every other password
// confirmation of the system.
#include "internal/accounts/own.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/respond.hpp"

namespace kel::api {

void Accounts::setupTwoFactor(Response& w, Request& r) {
  std::string password;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("password", password); }, kMaxJSONBody))
    return;
  Result<accounts::TwoFactorSetup> s =
      accounts::StartTwoFactor(r.ctx, env(), accountActor(r), password, *d_.totp);
  if (!s) return srv_.fail(w, r, s.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("secret", s->Secret).Field("uri", s->URI).EndObject();
  });
}

void Accounts::enableTwoFactor(Response& w, Request& r) {
  std::string code;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("code", code); }, kMaxJSONBody))
    return;
  if (kel::Err err = accounts::EnableTwoFactor(r.ctx, env(), accountActor(r), code, *d_.totp))
    return srv_.fail(w, r, err);
  w.WriteHeader(204);
}

void Accounts::disableTwoFactor(Response& w, Request& r) {
  std::string password, code;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("password", password).Str("code", code); }, kMaxJSONBody))
    return;
  if (kel::Err err =
          accounts::DisableTwoFactor(r.ctx, env(), accountActor(r), password, code, *d_.totp))
    return srv_.fail(w, r, err);
  w.WriteHeader(204);
}

void Accounts::resetTwoFactor(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err err = accounts::RemoveTwoFactor(r.ctx, env(), accountActor(r), *id))
    return srv_.fail(w, r, err);
  w.WriteHeader(204);
}

}  // namespace kel::api
