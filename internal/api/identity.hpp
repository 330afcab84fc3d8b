// Who a request comes from: the signed-in user and session that requireAuth puts into
// the request context, the write principal built from them, and SessionStore, the
// small interface through which the session filter reaches the sessions and users
// tables (store-backed in the application, in memory in tests).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/http.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::store {
struct User;
}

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
  // The whole account as read with the session, without its password hash: what the
  // signed-in user is told (/auth/me). Shared, as every request of the session carries it.
  std::shared_ptr<const store::User> Account;
};

// A sign-in session (a row of the table sessions).
struct Session {
  std::string ID;  // 48 lower-case hex characters; never sent in JSON
  int64_t UserID = 0;
  core::WallTime CreatedAt{};
  core::WallTime LastSeen{};
  core::WallTime ExpiresAt{};
  std::string ParentID{};  // the root of its family; empty for a root
  // Admitted on this server's recent verification while the database did not answer;
  // confirmed again as soon as it does.
  bool Remembered = false;
  // When the read that found the row began (this server's steady clock): what this
  // server heard of the session after it is what may have changed it.
  core::SteadyTime Read{};
};

// What a signed-in request renews when due: a session last seen before seenBefore, of a
// request from the person's input (activity) or of a kiosk account, still valid at now
// for userID (the token's), of an account neither disabled nor past its access end.
struct SessionTouch {
  bool activity = false;
  core::WallTime seenBefore{};
  core::WallTime now{};
  core::WallTime expiry{};
  int64_t userID = 0;
};
struct SessionRead {
  Session session;
  User user;
  bool touched = false;
};

// The sessions and users tables as the session filter needs them. Implementations are
// thread-safe; every request calls GetSessionUser. None of them decides whether a
// session is still good: that is the server's one admission rule (Server::admit).
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Inserts a session row; created_at and last_seen take the current time.
  virtual kel::Err CreateSession(const core::Context& ctx, std::string_view id, int64_t userID,
                                 core::WallTime expires, std::string_view ip) = 0;
  // The session row and its user in one read, whatever their state; the store's
  // not-found error (store::NotFound) when there is no row.
  virtual Result<std::pair<Session, User>> GetSessionUser(const core::Context& ctx,
                                                          std::string_view id) = 0;
  // Deletes one session row; no row is no error.
  virtual kel::Err DeleteSession(const core::Context& ctx, std::string_view id) = 0;
  // GetSessionUser and, in the same round trip when t says it is due, the renewal:
  // last_seen now and expires_at the later of the stored value and t.expiry. The row
  // as read before the renewal, and whether it was renewed.
  virtual Result<SessionRead> GetSessionUserTouch(const core::Context& ctx, std::string_view id,
                                                  const SessionTouch& t) = 0;
  // Sign-out: deletes the session, its root and every session claimed from the root, and
  // when any was deleted appends the "logout" audit entry of their account in the same
  // transaction; the ids deleted (none when the session is gone already).
  virtual Result<std::vector<std::string>> DeleteSessionFamily(const core::Context& ctx,
                                                               std::string_view id) = 0;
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
