// Who a request comes from: the signed-in user and session that requireAuth puts into
// the request context, the write principal built from them, and SessionStore, the
// small interface through which the session filter reaches the sessions and users
// tables (store-backed in the application, in memory in tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/http.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::api {

// An account, with the fields the API core reads.
struct User {
  int64_t ID = 0;
  std::string Username;
  std::string DisplayName;
  std::string Email;
  std::string Role;  // "admin", "supervisor", "user" or "viewer"; empty for nobody
  bool IsKiosk = false;
  bool HideNavigation = false;
  bool MustChangePassword = false;
  bool Disabled = false;
  std::string AuthSource = "local";           // "local" or "directory"
  std::optional<core::WallTime> AccessUntil;  // end of a support account's access
  std::optional<bool> IdleEnabled;            // the account's own idle switch
  std::optional<int64_t> IdleMinutes;         // the account's own idle time
};

// A sign-in session (a row of the table sessions).
struct Session {
  std::string ID;  // 48 lower-case hex characters; never sent in JSON
  int64_t UserID = 0;
  core::WallTime CreatedAt{};
  core::WallTime LastSeen{};
  core::WallTime ExpiresAt{};
  // Admitted on this server's recent verification while the database did not answer;
  // confirmed again as soon as it does.
  bool Remembered = false;
};

// What a signed-in request renews (TouchSession) when due: a session last seen before
// seenBefore, of a request from the person's input or of a kiosk account, still valid
// at now for userID.
struct SessionTouch {
  bool activity = false;
  core::WallTime seenBefore{};
  core::WallTime now{};
  core::WallTime expiry{};
  int64_t userID = 0;
};
// Whether t renews the session s of user u, as read before the touch.
bool TouchDue(const SessionTouch& t, const Session& s, const User& u);

// The sessions and users tables as the session filter needs them. Implementations are
// thread-safe; every request calls GetSessionUser.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Inserts a session row; created_at and last_seen take the current time.
  virtual kel::Err CreateSession(const core::Context& ctx, std::string_view id, int64_t userID,
                                 core::WallTime expires, std::string_view ip) = 0;
  // The session and its user in one read, only while the user's access end is unset or
  // in the future; the store's not-found error (store::NotFound) when there is no row.
  virtual Result<std::pair<Session, User>> GetSessionUser(const core::Context& ctx,
                                                          std::string_view id) = 0;
  // Deletes one session row; no row is no error.
  virtual kel::Err DeleteSession(const core::Context& ctx, std::string_view id) = 0;
  // Sets last_seen to now and expires_at to the later of the stored value and expiry.
  virtual kel::Err TouchSession(const core::Context& ctx, std::string_view id,
                                core::WallTime expiry) = 0;
  // GetSessionUser, then TouchSession when t says it is due; the row as read before.
  // A store overrides it to do both in one round trip.
  virtual Result<std::pair<Session, User>> GetSessionUserTouch(const core::Context& ctx,
                                                               std::string_view id,
                                                               const SessionTouch& t) {
    Result<std::pair<Session, User>> su = GetSessionUser(ctx, id);
    if (su && TouchDue(t, su->first, su->second)) (void)TouchSession(ctx, id, t.expiry);
    return su;
  }
};

// The principal of a device write, handed to the write gate.
struct WritePrincipal {
  int64_t ID = 0;
  std::string Username;
  bool Admin = false;
  std::string Role;
  bool System = false;  // false for people
  bool Remote = false;  // came through the remote-access relay
};

// What requireAuth stored; the zero user (id 0, empty role) and zero session on routes
// without sign-in.
const User& currentUser(const Request& r);
const Session& currentSession(const Request& r);
// The write principal of the signed-in user.
WritePrincipal writer(const Request& r);

// The context carrying the user and the session (what requireAuth does).
core::Context WithIdentity(const core::Context& ctx, User u, Session s);

// The request's session slot: X-Session-Slot, else the first "slot" query value; kept
// only when it is a valid slot (4-16 lower-case ASCII letters or digits).
std::string slotOf(const Request& r);

// Whether a user who must change the password may call path: /auth/me, /auth/logout
// and /auth/change-password, with or without the leading /api/v1.
bool mustChangeAllowed(std::string_view path);

}  // namespace kel::api
