// What the server remembers of sessions stands in for the database only where nothing it
// did not hear can have changed a session since it was read.
#include "internal/api/session_memory.hpp"

#include <gtest/gtest.h>

namespace kel::api {
namespace {

using namespace std::chrono_literals;

// An hour past the steady clock's epoch, so that every time used here lies after the empty
// SteadyTime that the memory's own fields begin with.
const core::SteadyTime t0 = core::SteadyTime{} + 1h;

// Leaves Read at its default; the memory or the test has to supply the time of the read.
Session sessionOf(const std::string& id, int64_t user) {
  Session s;
  s.ID = id;
  s.UserID = user;
  return s;
}
User userOf(int64_t id) {
  User u;
  u.ID = id;
  u.Role = "admin";
  return u;
}

TEST(SessionMemory, StandsInOnlyWhileItHeardEverything) {
  struct Case {
    const char* name;
    std::function<void(SessionMemory&)> then;  // after the session was read at t0 + 10s
    std::optional<core::SteadyTime> lastAnswer;
    bool recalled;
  };
  const std::vector<Case> cases = {
      {"listening", [](SessionMemory&) {}, t0 + 20s, true},
      {"read before the listening began", [](SessionMemory& m) { m.Listening(t0 + 15s); }, t0 + 20s,
       false},
      {"deaf when the database stopped answering",
       [](SessionMemory& m) {
         // Hearing reached t0 + 19s and the database last answered at t0 + 20s. The gap of 1 s is
         // within hearingSlack (2 s), so the entry still stands in.
         m.HeardUntil(t0 + 19s);
         m.Deaf();
       },
       t0 + 20s, true},
      {"deaf well before the database stopped answering",
       [](SessionMemory& m) {
         // Here the gap is 8 s, past the slack of 2 s: a change committed in between could have
         // gone unheard.
         m.HeardUntil(t0 + 12s);
         m.Deaf();
       },
       t0 + 20s, false},
      {"deaf, with no word of the database",
       [](SessionMemory& m) {
         // The same hearing as in the case admitted above, but with no last answer nothing tells
         // for how long changes could still be committed after it.
         m.HeardUntil(t0 + 19s);
         m.Deaf();
       },
       std::nullopt, false},
      {"its session ended elsewhere", [](SessionMemory& m) { m.HeardSessionEnd("s1", t0 + 15s); },
       t0 + 20s, false},
      {"another session ended", [](SessionMemory& m) { m.HeardSessionEnd("s2", t0 + 15s); },
       t0 + 20s, true},
      {"its account changed elsewhere", [](SessionMemory& m) { m.HeardAccountChange(7, t0 + 15s); },
       t0 + 20s, false},
      {"another account changed", [](SessionMemory& m) { m.HeardAccountChange(8, t0 + 15s); },
       t0 + 20s, true},
      {"everything may have changed", [](SessionMemory& m) { m.HeardEverything(t0 + 15s); },
       t0 + 20s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionMemory m;
    m.ExpectHearing();
    m.Listening(t0);
    // The recall comes 20 s after this read, far within the fresh time of 5 minutes, so age
    // decides none of the cases.
    m.Remember(sessionOf("s1", 7), userOf(7), t0 + 10s, t0 + 10s);
    c.then(m);
    auto e = m.Recall("s1", t0 + 30s, c.lastAnswer);
    EXPECT_EQ(e.has_value(), c.recalled);
    if (e) {
      EXPECT_TRUE(e->session.Remembered);
      // The session was handed over without Read; what is found here is Remember's began.
      EXPECT_EQ(e->session.Read, t0 + 10s);
    }
    // A live connection's own knowledge of the session follows the same rule.
    Session known = sessionOf("s1", 7);
    // StillTrue measures from the session's own Read, so it has to be set by hand here.
    known.Read = t0 + 10s;
    EXPECT_EQ(m.StillTrue(known, c.lastAnswer), c.recalled);
  }
}

TEST(SessionMemory, NothingStandsInUntilTheListeningBegins) {
  SessionMemory m;
  m.ExpectHearing();
  m.Remember(sessionOf("s1", 7), userOf(7), t0, t0);
  EXPECT_FALSE(m.Recall("s1", t0 + 1s, t0 + 1s));
  // Read again once the listening began: trusted.
  m.Listening(t0 + 2s);
  EXPECT_FALSE(m.Recall("s1", t0 + 3s, t0 + 3s)) << "read before it";
  m.Remember(sessionOf("s1", 7), userOf(7), t0 + 3s, t0 + 3s);
  EXPECT_TRUE(m.Recall("s1", t0 + 4s, t0 + 4s));
  // A server that does not listen (no database of its own) trusts its verifications.
  SessionMemory plain;
  plain.Remember(sessionOf("s1", 7), userOf(7), t0, t0);
  // Without ExpectHearing no last answer is needed either: the default nullopt admits it.
  EXPECT_TRUE(plain.Recall("s1", t0 + 1s));
}

TEST(SessionMemory, AReadBegunBeforeAHeardChangeIsNotKept) {
  SessionMemory m;
  m.ExpectHearing();
  m.Listening(t0);
  m.HeardAccountChange(7, t0 + 10s);
  // Begun 1 s before the change and answered 1 s after it: the beginning decides, since the read
  // may have seen the row before the change.
  m.Remember(sessionOf("s1", 7), userOf(7), t0 + 9s, t0 + 11s);
  EXPECT_FALSE(m.Recall("s1", t0 + 12s, t0 + 12s)) << "may have seen the account as it was";
  // Begun at the very time of the change, which counts as after it. A change heard is already
  // committed, so no settle time follows as it does for ForgetUser.
  m.Remember(sessionOf("s1", 7), userOf(7), t0 + 10s, t0 + 11s);
  EXPECT_TRUE(m.Recall("s1", t0 + 12s, t0 + 12s));
  m.HeardSessionEnd("s2", t0 + 20s);
  m.Remember(sessionOf("s2", 7), userOf(7), t0 + 19s, t0 + 21s);
  EXPECT_FALSE(m.Recall("s2", t0 + 22s, t0 + 22s)) << "read before its end was heard";
}

TEST(SessionMemory, WhatIsHeardIsBoundedAndNothingOlderIsTrustedPastTheBound) {
  SessionMemory::Limits lim;
  lim.heard = 4;
  SessionMemory m(lim);
  m.ExpectHearing();
  m.Listening(t0);
  Session known = sessionOf("s1", 7);
  known.Read = t0 + 1s;
  EXPECT_TRUE(m.StillTrue(known, t0 + 1s));
  // Six ends at t0 + 2s to t0 + 7s against a bound of 4: the oldest are dropped, and the read at
  // t0 + 1s lies before them.
  for (int i = 0; i < 6; ++i) m.HeardSessionEnd("x" + std::to_string(i), t0 + 2s + i * 1s);
  EXPECT_FALSE(m.StillTrue(known, t0 + 10s)) << "what was dropped to keep the bound may be it";
  // Later than all six ends, so nothing that was dropped can concern it.
  known.Read = t0 + 10s;
  EXPECT_TRUE(m.StillTrue(known, t0 + 10s));
}

}  // namespace
}  // namespace kel::api
