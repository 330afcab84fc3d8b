// The benchmarks' signed-in browser: one user with a session of 12 hours, and the cookie
// that carries it; in the in-memory session store, or in the real one on PostgreSQL.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/api/identity.hpp"
#include "internal/api/session_store.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/clock.hpp"
#include "internal/store/store.hpp"

namespace kel::bench {

// Stores user 1 (username, role) and a session of theirs begun at now; returns the
// session cookie a request sends.
inline std::string SignIn(api::testing::MemorySessions& sessions, const auth::Tokens& tokens,
                          core::WallTime now, const std::string& username,
                          const std::string& role) {
  constexpr int64_t kUser = 1;
  api::User u;
  u.ID = kUser;
  u.Username = username;
  u.Role = role;
  sessions.PutUser(u);
  const std::string sid(48, 'b');
  const core::WallTime expires = now + std::chrono::hours(12);
  sessions.PutSession({sid, kUser, now, now, expires});
  return "tolvane_session=" + *tokens.Issue(sid, kUser, expires);
}

// The same through the server's own session store on db: the user as a row of users,
// the session as sign-in makes it. The cookie, or the error.
inline Result<std::string> SignIn(store::Store& db, api::StoreSessions& sessions,
                                  const auth::Tokens& tokens, core::WallTime now,
                                  const std::string& username, const std::string& role) {
  const core::Context ctx;
  int64_t id = 0;
  if (kel::Err e = db.Pool()
                       .QueryRow(ctx,
                                 "INSERT INTO users (username, password_hash, role)"
                                 " VALUES ($1, 'x', $2) RETURNING id",
                                 {username, role})
                       .Scan(id))
    return e;
  const std::string sid(48, 'b');
  const core::WallTime expires = now + std::chrono::hours(12);
  if (kel::Err e = sessions.CreateSession(ctx, sid, id, expires, "127.0.0.1")) return e;
  Result<std::string> token = tokens.Issue(sid, id, expires);
  if (!token) return token.err();
  return "tolvane_session=" + *token;
}

}  // namespace kel::bench
