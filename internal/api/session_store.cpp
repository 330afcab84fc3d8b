/*
 * Turns the session filter's calls into the store's statements, and the rows they give into the
 * API's Session and User. A read copies the session field by field and moves the account through
 * toAPI, which strips the password hash before the account is shared. Errors of the store go back
 * to the caller as they came. Signing out a whole family goes through the accounts code, which
 * also needs the clock.
 */
#include "internal/api/session_store.hpp"

#include "internal/accounts/signin.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace {

// The API core's fields, and the whole account (moved in: the session read of every
// request makes one) without its password hash.
User toAPI(store::User&& whole) {
  // Kept in memory for as long as the session is remembered: no credential with it.
  whole.PasswordHash.clear();
  // The hash must be cleared before this: from here on the account is const and can be shared by
  // copies of the User.
  auto a = std::make_shared<const store::User>(std::move(whole));
  // The fields are read from here, as whole has been moved from. The reference outlives the move
  // of a below, which hands over the pointer and leaves the object in place.
  const store::User& s = *a;
  User u;
  u.ID = s.ID;
  u.Username = s.Username;
  u.DisplayName = s.DisplayName;
  u.Email = s.Email;
  u.Role = s.Role;
  u.IsKiosk = s.IsKiosk;
  u.HideNavigation = s.HideNavigation;
  u.MustChangePassword = s.MustChangePassword;
  u.Disabled = s.Disabled;
  u.AuthSource = s.AuthSource;
  u.AccessUntil = s.AccessUntil;
  u.IdleEnabled = s.IdleEnabled;
  u.IdleMinutes = s.IdleMinutes;
  u.Account = std::move(a);
  return u;
}

}  // namespace

// Works on a copy, so the caller's account keeps its hash.
User ToAPIUser(const store::User& s) { return toAPI(store::User(s)); }

StoreSessions::StoreSessions(store::Q& q) : StoreSessions(q, core::RealClock()) {}

kel::Err StoreSessions::CreateSession(const core::Context& ctx, std::string_view id, int64_t userID,
                                      core::WallTime expires, std::string_view ip) {
  return store::CreateSession(ctx, *q_, id, userID, expires, ip);
}

Result<std::pair<Session, User>> StoreSessions::GetSessionUser(const core::Context& ctx,
                                                               std::string_view id) {
  Result<std::pair<store::Session, store::User>> r = store::GetSessionUser(ctx, *q_, id);
  if (!r) return r.err();
  const store::Session& s = r->first;
  // The values go by position and must follow the order of Session's fields. s refers to r->first,
  // which the move of r->second leaves alone.
  return std::make_pair(Session{s.ID, s.UserID, s.CreatedAt, s.LastSeen, s.ExpiresAt, s.ParentID},
                        toAPI(std::move(r->second)));
}

kel::Err StoreSessions::DeleteSession(const core::Context& ctx, std::string_view id) {
  return store::DeleteSession(ctx, *q_, id);
}

Result<SessionRead> StoreSessions::GetSessionUserTouch(const core::Context& ctx,
                                                       std::string_view id, const SessionTouch& t) {
  // The conditions for renewing the session go along with the read; r->touched then tells whether
  // it was renewed.
  Result<store::TouchedSession> r = store::GetSessionUserTouch(
      ctx, *q_, id, {t.activity, t.seenBefore, t.now, t.expiry, t.userID});
  if (!r) return r.err();
  const store::Session& s = r->session;
  return SessionRead{Session{s.ID, s.UserID, s.CreatedAt, s.LastSeen, s.ExpiresAt, s.ParentID},
                     toAPI(std::move(r->user)), r->touched};
}

Result<std::vector<std::string>> StoreSessions::DeleteSessionFamily(const core::Context& ctx,
                                                                    std::string_view id) {
  return accounts::SignOut(ctx, *q_, id, *clock_);
}

}  // namespace kel::api
