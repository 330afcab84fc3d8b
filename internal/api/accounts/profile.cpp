// A signed-in person's own profile (name, address, phone, password hint) and password
// change, which is also the way out of a forced change.
#include "internal/accounts/own.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/respond.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace {

constexpr int64_t kProfileBody = 4096;

}  // namespace

// Passes on what was sent; the rules on lengths, the address and when the password is needed are
// applied in UpdateProfile.
void Accounts::putMyProfile(Response& w, Request& r) {
  accounts::ProfileChange p;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("displayName", p.DisplayName)
                .Str("email", p.Email)
                .Str("phone", p.Phone)
                .Str("hint", p.Hint)
                .Str("password", p.Password);
          },
          kProfileBody))
    return;
  Result<store::User> u = accounts::UpdateProfile(r.ctx, env(), accountActor(r), std::move(p));
  if (!u) return srv_.fail(w, r, u.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("user");
    store::WriteJSON(j, *u);
    // The hint stands beside the user object, not inside it, so the shared user form does not
    // carry it.
    j.Field("passwordHint", u->PasswordHint).EndObject();
  });
}

// A body without currentPassword is not refused here, which a forced change relies on;
// ChangePassword decides whether it was needed.
void Accounts::changePassword(Response& w, Request& r) {
  accounts::PasswordChange c;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("currentPassword", c.Current).Str("newPassword", c.Next).Str("hint", c.Hint);
          },
          kMaxJSONBody))
    return;
  // Taken from the request's own session, so the change can end the user's other sessions and
  // leave this one signed in.
  c.KeepSession = currentSession(r).ID;
  Result<store::User> after = accounts::ChangePassword(r.ctx, env(), currentUser(r).ID, c);
  if (!after) return srv_.fail(w, r, after.err());
  writeUserAnswer(w, 200, *after);
}

}  // namespace kel::api
