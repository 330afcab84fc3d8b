#include "internal/api/session_store.hpp"

#include "internal/store/sessions.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

User ToAPIUser(const store::User& s) {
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
  return u;
}

kel::Err StoreSessions::CreateSession(const core::Context& ctx, std::string_view id, int64_t userID,
                                      core::WallTime expires, std::string_view ip) {
  return store::CreateSession(ctx, *q_, id, userID, expires, ip);
}

namespace {

Result<std::pair<Session, User>> toAPI(Result<std::pair<store::Session, store::User>> r) {
  if (!r) return r.err();
  const store::Session& s = r->first;
  return std::make_pair(Session{s.ID, s.UserID, s.CreatedAt, s.LastSeen, s.ExpiresAt},
                        ToAPIUser(r->second));
}

}  // namespace

Result<std::pair<Session, User>> StoreSessions::GetSessionUser(const core::Context& ctx,
                                                               std::string_view id) {
  return toAPI(store::GetSessionUser(ctx, *q_, id));
}

kel::Err StoreSessions::DeleteSession(const core::Context& ctx, std::string_view id) {
  return store::DeleteSession(ctx, *q_, id);
}

Result<std::pair<Session, User>> StoreSessions::GetSessionUserTouch(const core::Context& ctx,
                                                                    std::string_view id,
                                                                    const SessionTouch& t) {
  return toAPI(store::GetSessionUserTouch(ctx, *q_, id,
                                          {t.activity, t.seenBefore, t.now, t.expiry, t.userID}));
}

kel::Err StoreSessions::TouchSession(const core::Context& ctx, std::string_view id,
                                     core::WallTime expiry) {
  return store::TouchSession(ctx, *q_, id, expiry);
}

}  // namespace kel::api
