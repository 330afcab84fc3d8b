// A signed-in person's own profile (name, address, phone, password hint) and password
// change, which is also the way out of a forced change.
#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/accounts/useradmin.hpp"
#include "internal/api/respond.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace {

constexpr int64_t kProfileBody = 4096;
constexpr std::string_view kHintPassword = "Type your password to change the hint";

}  // namespace

bool Accounts::ownPassword(const Request& r, std::string_view password, int64_t userID) {
  return CheckPasswordLimited(r.ctx, srv_.rechecks(), userID, password);
}

void Accounts::putMyProfile(Response& w, Request& r) {
  std::string displayName, email, phone, password;
  std::optional<std::string> hint;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("displayName", displayName)
                .Str("email", email)
                .Str("phone", phone)
                .Str("hint", hint)
                .Str("password", password);
          },
          kProfileBody))
    return;
  displayName = std::string(core::TrimSpace(displayName));
  email = std::string(core::TrimSpace(email));
  phone = std::string(core::TrimSpace(phone));
  if (runeCount(displayName) > 100) {
    validationError(w, "displayName", "Keep the name under 100 characters");
    return;
  }
  if (!email.empty() && !plainEmail(email)) {
    validationError(w, "email", fmt::format("{}, or leave it empty", kEmailMessage));
    return;
  }
  if (runeCount(phone) > 40) {
    validationError(w, "phone", "Keep the phone number under 40 characters");
    return;
  }
  const User& me = currentUser(r);
  std::string cleaned;
  if (hint) {
    CleanedHint c = cleanHint(*hint, "");
    if (!c.message.empty()) {
      validationError(w, "hint", c.message);
      return;
    }
    if (!c.hint.empty()) {
      // A wrong password counts against the re-checks but is answered as the hint's.
      if (!ownPassword(r, password, me.ID)) {
        validationError(w, "password", kHintPassword);
        return;
      }
      c = cleanHint(*hint, password);
      if (!c.message.empty()) {
        validationError(w, "hint", c.message);
        return;
      }
    }
    cleaned = std::move(c.hint);
  }
  std::string details;
  {
    core::JsonWriter j(details);
    j.BeginObject()
        .Field("displayName", displayName)
        .Field("email", email)
        .Field("phone", phone)
        .Field("hintChanged", hint.has_value())
        .EndObject();
  }
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::UpdateOwnProfile(r.ctx, tx, me.ID, displayName, email, phone)) return e;
    if (hint)
      if (kel::Err e = store::SetPasswordHint(r.ctx, tx, me.ID, cleaned)) return e;
    return store::AppendAudit(r.ctx, tx,
                              {me.ID, me.Username, "update", "user", idStr(me.ID),
                               store::AuditDetails{{"profile", details}}},
                              srv_.clock());
  });
  if (err) {
    srv_.fail(w, r, err);
    return;
  }
  Result<store::User> u = store::GetUser(r.ctx, *d_.db, me.ID);
  if (!u) {
    srv_.fail(w, r, u.err());
    return;
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("user");
    store::WriteJSON(j, *u);
    j.Field("passwordHint", u->PasswordHint).EndObject();
  });
}

void Accounts::changePassword(Response& w, Request& r) {
  std::string current, next;
  std::optional<std::string> hint;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("currentPassword", current).Str("newPassword", next).Str("hint", hint);
          },
          kMaxJSONBody))
    return;
  const User& me = currentUser(r);
  Result<store::User> u = store::GetUser(r.ctx, *d_.db, me.ID);
  if (!u) {
    srv_.fail(w, r, u.err());
    return;
  }
  if (u->AuthSource == "directory") {
    validationError(w, "currentPassword",
                    "This password is managed by your company directory. Change it there.");
    return;
  }
  const bool forced = u->MustChangePassword && current.empty();
  if (!forced) {
    if (recheckLocked(w, u->ID)) return;
    if (!d_.hasher->CheckPassword(u->PasswordHash, current)) {
      if (recheckFailed(w, u->ID)) return;
      validationError(w, "currentPassword", "The current password is not correct");
      return;
    }
    srv_.rechecks().Succeed(std::to_string(u->ID));
  }
  if (std::string msg = auth::ValidatePassword(next, u->Username); !msg.empty()) {
    validationError(w, "newPassword", msg);
    return;
  }
  if ((!forced && next == current) || (forced && d_.hasher->CheckPassword(u->PasswordHash, next))) {
    validationError(w, "newPassword", "Choose a password different from the current one");
    return;
  }
  std::string cleaned;
  if (hint) {
    CleanedHint c = cleanHint(*hint, next);
    if (!c.message.empty()) {
      validationError(w, "hint", c.message);
      return;
    }
    cleaned = std::move(c.hint);
  }
  Result<std::string> hash = d_.hasher->HashPassword(next);
  if (!hash) {
    srv_.fail(w, r, hash.err());
    return;
  }
  const std::string keep = currentSession(r).ID;
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::SetUserPassword(r.ctx, tx, u->ID, *hash, false)) return e;
    if (hint)
      if (kel::Err e = store::SetPasswordHint(r.ctx, tx, u->ID, cleaned)) return e;
    // An empty id to keep would end this session too: keep a name no session has.
    if (kel::Err e = srv_.EndUserSessions(r.ctx, tx, u->ID, keep.empty() ? "-" : keep)) return e;
    return store::AppendAudit(
        r.ctx, tx, {u->ID, u->Username, "password_change", "user", idStr(u->ID), {}}, srv_.clock());
  });
  if (err) {
    srv_.fail(w, r, err);
    return;
  }
  // The other sessions ended with the old password; so do their live channels, which
  // would otherwise write as this user until their next re-check.
  if (d_.closeUserExcept) d_.closeUserExcept(u->ID, keep);
  Result<store::User> after = store::GetUser(r.ctx, *d_.db, u->ID);
  if (!after) {
    srv_.fail(w, r, after.err());
    return;
  }
  writeUserAnswer(w, 200, *after);
}

}  // namespace kel::api
