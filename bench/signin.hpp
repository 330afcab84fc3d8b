// The benchmarks' signed-in browser: one user with a session of 12 hours in the in-memory
// session store, and the cookie that carries it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/api/identity.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/clock.hpp"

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

}  // namespace kel::bench
