// The benchmarks' signed-in browser: one user with a session of 12 hours, and the cookie
// that carries it; in the in-memory session store, or in the real one on PostgreSQL
// (on a database of the benchmark's own, when it has none).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bench/rates.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/session_store.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/clock.hpp"
#include "internal/pgtest/pgtest.hpp"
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

// A database of the benchmark's own on the run's PostgreSQL (KEL_TEST_PG, a clone of
// the migrated schema) with the server's session store on it, and the cookie of one
// signed-in user: each signed-in request reads its session there, as on the real
// server. Empty cookie and the reason in error when there is none.
struct StoreSignIn {
  std::unique_ptr<pgtest::Database> db;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<api::StoreSessions> sessions;
  std::string cookie;
  std::string error;
};

// Makes the database and signs username in with role; program names the benchmark in
// the note printed when KEL_TEST_PG is unset.
inline StoreSignIn SignInOnOwnDatabase(const char* program, const auth::Tokens& tokens,
                                       const std::string& username, const std::string& role) {
  StoreSignIn s;
  if (!HavePG(program)) {
    s.error = "needs KEL_TEST_PG";
    return s;
  }
  auto d = pgtest::FreshDatabase();
  if (!d) {
    s.error = d.err().Text();
    return s;
  }
  s.db = std::move(*d);
  auto st = store::Store::Open(core::Context(), s.db->URL());
  if (!st) {
    s.error = st.err().Text();
    return s;
  }
  s.st = std::move(*st);
  s.sessions = std::make_unique<api::StoreSessions>(s.st->Pool());
  Result<std::string> c =
      SignIn(*s.st, *s.sessions, tokens, core::RealClock().Now(), username, role);
  if (!c)
    s.error = c.err().Text();
  else
    s.cookie = std::move(*c);
  return s;
}

}  // namespace kel::bench
