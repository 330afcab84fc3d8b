// Sign-in sessions (table sessions). The session id is also the jti of the session
// token, so a token is good only while its row exists. A browser tab with its own
// sign-in slot gets a child session that names the root of its family (the session
// signed in with a password); signing out in any tab ends the whole family.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"
#include "internal/store/users.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::store {

// JSON keys: userId, createdAt, lastSeen, expiresAt (the id is never written).
struct Session {
  std::string ID;
  int64_t UserID = 0;
  core::WallTime CreatedAt{};
  core::WallTime LastSeen{};
  core::WallTime ExpiresAt{};
  std::string ParentID{};  // the root of its family; empty for a root
};
void WriteJSON(core::JsonWriter& w, const Session& s);

// A session without parent; created_at and last_seen are the database's now.
kel::Err CreateSession(const core::Context& ctx, Q& q, std::string_view id, int64_t userID,
                       core::WallTime expires, std::string_view ip);
// A child whose parent_id is the root of parentID's family: parentID's own parent when
// it has one, parentID itself when it has none or no longer exists.
kel::Err CreateChildSession(const core::Context& ctx, Q& q, std::string_view id,
                            std::string_view parentID, int64_t userID, core::WallTime expires,
                            std::string_view ip);
// The session and its account in one query; NotFound() when there is no such row. It
// only finds the row: whether it still admits anyone (expiry, the account's state and
// access end, idleness) is the caller's one rule to decide.
Result<std::pair<Session, User>> GetSessionUser(const core::Context& ctx, Q& q,
                                                std::string_view id);
// What a signed-in request renews: a session last seen before SeenBefore whose request
// came from the person's input (Activity) or whose account is a kiosk gets last_seen now
// and expires_at at least Expiry, while it is valid at Now for UserID.
struct SessionTouch {
  bool Activity = false;
  core::WallTime SeenBefore{};
  core::WallTime Now{};
  core::WallTime Expiry{};
  int64_t UserID = 0;
};
// GetSessionUser and, in the same statement, the touch when it is due; the answer is
// the row as it was before the touch, and whether it was touched.
struct TouchedSession {
  Session session;
  User user;
  bool touched = false;
};
Result<TouchedSession> GetSessionUserTouch(const core::Context& ctx, Q& q, std::string_view id,
                                           const SessionTouch& touch);
kel::Err DeleteSession(const core::Context& ctx, Q& q, std::string_view id);
// Deletes the session, its root and every session of the root's family; gives the ids
// deleted (in no particular order), empty when the session does not exist.
Result<std::vector<std::string>> DeleteSessionFamily(const core::Context& ctx, Q& q,
                                                     std::string_view id);
// Every session of the account except keepID (empty: none kept).
kel::Err DeleteUserSessions(const core::Context& ctx, Q& q, int64_t userID,
                            std::string_view keepID);
// The clean-up, in one statement: sessions past their expiry, of accounts past their
// access end, and of non-kiosk accounts idle (their own switch, else siteIdle) for
// longer than their own minutes (else siteIdleTime) plus grace. Gives the count.
Result<int64_t> DeleteExpiredSessions(const core::Context& ctx, Q& q, bool siteIdle,
                                      core::Duration siteIdleTime, core::Duration grace);

}  // namespace kel::store
