// Sessions against a real server: families of child sessions, the session look-up that
// finds the row whatever its state, touching that never shortens, and the clean-up of
// expired and idle sessions.
#include <algorithm>
#include <thread>

#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/users_testing.hpp"

namespace kel::store {
namespace {

using namespace std::chrono_literals;

// Runs the session functions against the database and checks the rows they leave behind as well as
// what they return. The fixture adds a time relative to now, the list of stored session ids and
// the stored parent of one session. Most tests walk a table of cases, and in some of them a case
// starts from the state the one before it left, so the order of rows matters there. Ages and
// expiries are set directly in SQL, so no test has to wait for a session to grow old.
class SessionsDB : public testing::AccountDB {
 protected:
  core::WallTime later(core::Duration d = 8h) {
    return std::chrono::time_point_cast<core::WallTime::duration>(std::chrono::system_clock::now() +
                                                                  d);
  }
  std::vector<std::string> sessionIDs() {
    std::vector<std::string> out;
    // The "C" collation orders by bytes whatever the database's locale, so the expected lists can
    // be written in one fixed order, hyphens included.
    auto cur = pool().Query(ctx, "SELECT id FROM sessions ORDER BY id COLLATE \"C\"");
    EXPECT_TRUE(cur) << cur.err().Text();
    if (!cur) return out;
    while (cur->Next()) out.push_back(std::string(cur->Current().Text(0)));
    return out;
  }
  std::string parentOf(std::string_view id) {
    // '-' marks a NULL parent_id, which keeps a root apart from a session that names a parent.
    return scalar<std::string>("SELECT COALESCE(parent_id, '-') FROM sessions WHERE id = $1", {id});
  }
};

// The session read only finds the row: a session of a disabled account, of one whose
// access ended, or past its own expiry still comes back as stored, with its family's
// root, so that one rule in the caller decides for a row read and a row remembered alike.
// The read of a signed-in request renews the session in the same statement, only when
// due and only a session that is still good, and answers the row as it was before.
TEST_F(SessionsDB, TheReadTouchesTheSessionOnlyWhenDue) {
  const int64_t anna = makeUser("anna");
  const int64_t kiosk = makeUser("hall");
  exec("UPDATE users SET is_kiosk = true WHERE id = $1", {kiosk});
  // The first case meets each condition of the touch, and the others mostly break one. The limit
  // used below is 15 seconds, so a session seen 20 seconds ago is due and one seen 5 seconds ago
  // is not. The kiosk case shows that such an account is renewed without input.
  struct Case {
    const char* name;
    int64_t user;
    bool activity;
    int seenAgo;        // seconds
    std::string setUp;  // SQL run on the session ($1) first
    int64_t tokenUser;  // 0: the session's user
    bool touched;
  } cases[] = {
      {"input after a while", anna, true, 20, "", 0, true},
      {"input just now", anna, true, 5, "", 0, false},
      {"background refresh", anna, false, 20, "", 0, false},
      {"kiosk without input", kiosk, false, 20, "", 0, true},
      {"expired", anna, true, 20,
       "UPDATE sessions SET expires_at = now() - interval '1 s' WHERE id = $1", 0, false},
      {"disabled", anna, true, 20,
       "UPDATE users SET disabled = true WHERE id = (SELECT user_id FROM sessions WHERE id = $1)",
       0, false},
      {"access ended", anna, true, 20,
       "UPDATE users SET access_until = now() - interval '1 s' "
       "WHERE id = (SELECT user_id FROM sessions WHERE id = $1)",
       0, false},
      {"another account's token", anna, true, 20, "", 999, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the disabled and access-ended cases did to anna; otherwise the cases after them
    // would go untouched for the wrong reason.
    exec("UPDATE users SET disabled = false, access_until = NULL");
    const std::string id = "touch" + std::to_string(++n);
    // One hour of life at the start lets the check below tell a renewed expiry, 12 hours away,
    // from the old one.
    ASSERT_FALSE(CreateSession(ctx, pool(), id, c.user, later(1h), ""));
    exec("UPDATE sessions SET last_seen = now() - make_interval(secs => $2) WHERE id = $1",
         {id, static_cast<int64_t>(c.seenAgo)});
    // Runs after the session is made, since the set-ups find the account through the session's
    // row.
    if (!c.setUp.empty()) exec(c.setUp, {id});
    // Read back from the row rather than computed here, so the comparisons are with exactly what
    // is stored.
    const core::WallTime before =
        scalar<core::WallTime>("SELECT last_seen FROM sessions WHERE id = $1", {id});
    const core::WallTime now = later(0s);
    // SeenBefore is 15 seconds ago. A tokenUser of 999 plays a token of another account; 0 takes
    // the session's own user.
    SessionTouch t{c.activity, now - 15s, now, later(12h), c.tokenUser ? c.tokenUser : c.user};
    auto su = GetSessionUserTouch(ctx, pool(), id, t);
    ASSERT_TRUE(su) << su.err().Text();
    EXPECT_EQ(su->session.LastSeen, before) << "the answer is the row before the touch";
    EXPECT_EQ(su->user.ID, c.user);
    EXPECT_EQ(su->touched, c.touched);
    // A touch must move both columns: last_seen past its old value and the expiry beyond 11 hours.
    // An untouched session still has one hour or less, so the same query gives false for it.
    EXPECT_EQ(scalar<bool>("SELECT last_seen > $2 AND expires_at > now() + interval '11 hours' "
                           "FROM sessions WHERE id = $1",
                           {id, before}),
              c.touched);
  }
  // A missing row is NotFound() here too, not an untouched answer.
  EXPECT_TRUE(Is(GetSessionUserTouch(ctx, pool(), "none", {}).err(), NotFound()));
}

// Whoever ends a session or changes what an account's sessions may do, a listener of
// the database hears it; renewals and harmless changes say nothing.
TEST_F(SessionsDB, EndsAndNarrowingsAreHeardWhoeverMakesThem) {
  const int64_t anna = makeUser("anna");
  const int64_t bert = makeUser("bert");
  // Listening starts before the first case, because a notice sent earlier would not be delivered
  // to this listener.
  auto l = pool().Listen(ctx, "tolvane_sessions");
  ASSERT_TRUE(l) << l.err().Text();
  // The payloads are "u" and the account id for a change to an account, "s", the session id and
  // the account id for one session, and "*" when the whole table is emptied.
  const std::string a = "u " + std::to_string(anna);
  const std::string s1 = "s s1 " + std::to_string(anna);
  // The cases are steps of one story and cannot be reordered: s1 is made, renewed, cut short and
  // deleted, then anna's account is changed step by step and removed. An empty heard list means
  // the step must stay silent.
  struct Case {
    const char* name;
    std::string sql;  // $1: anna
    std::vector<std::string> heard;
  } cases[] = {
      {"a session made",
       "INSERT INTO sessions (id, user_id, expires_at) VALUES ('s1', $1, now() + "
       "interval '1 h')",
       {}},
      {"renewed",
       "UPDATE sessions SET last_seen = now(), expires_at = expires_at + interval '1 h' "
       "WHERE user_id = $1",
       {}},
      {"cut short", "UPDATE sessions SET expires_at = now() WHERE user_id = $1", {s1}},
      {"deleted", "DELETE FROM sessions WHERE user_id = $1", {s1}},
      {"signed in", "UPDATE users SET last_login = now(), failed_logins = 0 WHERE id = $1", {}},
      {"made a viewer", "UPDATE users SET role = 'viewer' WHERE id = $1", {a}},
      {"disabled", "UPDATE users SET disabled = true WHERE id = $1", {a}},
      {"must change the password",
       "UPDATE users SET must_change_password = true WHERE id = $1",
       {a}},
      {"access until", "UPDATE users SET access_until = now() WHERE id = $1", {a}},
      {"idle minutes", "UPDATE users SET idle_minutes = 5 WHERE id = $1", {a}},
      {"removed", "DELETE FROM users WHERE id = $1", {a}},
      {"emptied", "TRUNCATE sessions", {"*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Anna is gone by now, so the session to be emptied away belongs to bert.
    if (std::string(c.name) == "emptied")
      exec("INSERT INTO sessions (id, user_id, expires_at) VALUES ('s2', $1, now())", {bert});
    // A statement without $1 must be sent without a parameter, since the server refuses a count
    // that does not match.
    if (c.sql.find("$1") == std::string::npos)
      exec(c.sql);
    else
      exec(c.sql, {anna});
    auto got = (*l)->Sync(ctx);
    ASSERT_TRUE(got) << got.err().Text();
    std::vector<std::string> heard;
    for (const Notification& n : *got) {
      EXPECT_EQ(n.channel, "tolvane_sessions");
      heard.push_back(n.payload);
    }
    if (std::string(c.name) == "emptied") heard.erase(heard.begin(), heard.end() - 1);
    // Compares the whole list, so a notice too many fails the case just as a missing one does.
    EXPECT_EQ(heard, c.heard);
  }
  // A notice made while the listener waits wakes it.
  std::thread t([&] {
    // Gives the main thread time to be inside Wait before the change is made.
    std::this_thread::sleep_for(100ms);
    exec("UPDATE users SET disabled = true WHERE id = $1", {bert});
  });
  // The 10 seconds are only an upper bound; the notice should end the wait much sooner.
  auto woke = (*l)->Wait(ctx, 10s);
  // Joined before the assertions, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  t.join();
  ASSERT_TRUE(woke) << woke.err().Text();
  ASSERT_EQ(woke->size(), 1u);
  EXPECT_EQ((*woke)[0].payload, "u " + std::to_string(bert));
}

TEST_F(SessionsDB, TheReadFindsTheRowWhateverItsState) {
  const int64_t anna = makeUser("anna");
  ASSERT_FALSE(CreateSession(ctx, pool(), "root", anna, later(1h), ""));
  ASSERT_FALSE(CreateChildSession(ctx, pool(), "tab", "root", anna, later(1h), ""));
  // State builds up from case to case: the fourth enables the account again but ends its access,
  // and the last expires both sessions while the access is still ended. "SELECT $1::bigint"
  // changes nothing; it only uses the parameter, so that each set-up can be run the same way.
  struct Case {
    const char* name;
    std::string setUp;  // run first; $1 is the account
    const char* id;
    const char* parent;
  } cases[] = {
      {"as made", "SELECT $1::bigint", "root", ""},
      {"a tab's session names its root", "SELECT $1::bigint", "tab", "root"},
      {"account disabled", "UPDATE users SET disabled = true WHERE id = $1", "tab", "root"},
      {"access ended",
       "UPDATE users SET disabled = false, access_until = now() - interval '1 s' WHERE id = $1",
       "root", ""},
      {"session expired",
       "UPDATE sessions SET expires_at = now() - interval '1 s' WHERE user_id = $1", "tab", "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.setUp, {anna});
    auto su = GetSessionUser(ctx, pool(), c.id);
    ASSERT_TRUE(su) << su.err().Text();
    EXPECT_EQ(su->first.ID, c.id);
    EXPECT_EQ(su->first.ParentID, c.parent);
    EXPECT_EQ(su->second.ID, anna);
  }
}

TEST_F(SessionsDB, ChildrenNameTheRootAndSignOutEndsTheFamily) {
  const int64_t uid = makeUser("anna");
  ASSERT_FALSE(CreateSession(ctx, pool(), "root", uid, later(), "10.0.0.1"));
  ASSERT_FALSE(CreateChildSession(ctx, pool(), "child1", "root", uid, later(), "10.0.0.1"));
  // Made from child1, not from the root, to show that the family does not grow a second level.
  ASSERT_FALSE(CreateChildSession(ctx, pool(), "child2", "child1", uid, later(), "10.0.0.1"));
  // No session "gone" exists, so the id given is stored as it is.
  ASSERT_FALSE(CreateChildSession(ctx, pool(), "orphan", "gone", uid, later(), ""));
  ASSERT_FALSE(CreateSession(ctx, pool(), "other", uid, later(), ""));
  EXPECT_EQ(parentOf("root"), "-");
  EXPECT_EQ(parentOf("child1"), "root");
  EXPECT_EQ(parentOf("child2"), "root");  // from a child: still the root
  EXPECT_EQ(parentOf("orphan"), "gone");

  // The root idles out alone; its children stay one family under its id.
  ASSERT_FALSE(DeleteSession(ctx, pool(), "root"));
  // child2 still names "root" although that row is deleted, and the new child takes the name over
  // from it.
  ASSERT_FALSE(CreateChildSession(ctx, pool(), "child3", "child2", uid, later(), ""));
  EXPECT_EQ(parentOf("child3"), "root");

  // An unknown id is a success with an empty list, not NotFound().
  auto none = DeleteSessionFamily(ctx, pool(), "unknown");
  ASSERT_TRUE(none) << none.err().Text();
  EXPECT_TRUE(none->empty());

  // Starts from a child whose root row is gone: no row has the id "root", but the three children
  // are found by their parent_id.
  auto gone = DeleteSessionFamily(ctx, pool(), "child2");
  ASSERT_TRUE(gone) << gone.err().Text();
  // The delete returns the ids in no fixed order, so they are sorted before comparing.
  std::sort(gone->begin(), gone->end());
  EXPECT_EQ(*gone, (std::vector<std::string>{"child1", "child2", "child3"}));
  // "orphan" names another root and "other" has no parent, so neither belongs to the family,
  // though the account is the same.
  EXPECT_EQ(sessionIDs(), (std::vector<std::string>{"orphan", "other"}));

  // The same delete started from the root, whose NULL parent_id makes it its own root.
  ASSERT_FALSE(CreateSession(ctx, pool(), "root2", uid, later(), ""));
  ASSERT_FALSE(CreateChildSession(ctx, pool(), "kid", "root2", uid, later(), ""));
  gone = DeleteSessionFamily(ctx, pool(), "root2");
  ASSERT_TRUE(gone);
  std::sort(gone->begin(), gone->end());
  EXPECT_EQ(*gone, (std::vector<std::string>{"kid", "root2"}));
}

TEST_F(SessionsDB, SessionUserCarriesTheAccount) {
  const int64_t uid = makeUser("anna", "admin", "anna@example.com");
  // The database keeps timestamps to the microsecond; a finer value from the clock would not come
  // back equal.
  const core::WallTime exp = std::chrono::floor<std::chrono::microseconds>(later());
  ASSERT_FALSE(CreateSession(ctx, pool(), "s1", uid, exp, "10.0.0.9"));
  auto su = GetSessionUser(ctx, pool(), "s1");
  ASSERT_TRUE(su) << su.err().Text();
  EXPECT_EQ(su->first.ID, "s1");
  EXPECT_EQ(su->first.UserID, uid);
  EXPECT_EQ(su->first.ExpiresAt, exp);
  EXPECT_EQ(su->second.ID, uid);
  EXPECT_EQ(su->second.Username, "anna");
  EXPECT_EQ(su->second.Email, "anna@example.com");

  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, su->first);
  EXPECT_EQ(out.find("s1"), std::string::npos);  // the id is a credential
  // rfind with position 0 matches only at the start, so userId must be the first key.
  EXPECT_EQ(out.rfind(R"({"userId":)", 0), 0u);

  // An access end still ahead must reach the caller with the account, as the read itself does not
  // act on it.
  exec("UPDATE users SET access_until = now() + interval '1 hour' WHERE id = $1", {uid});
  auto until = GetSessionUser(ctx, pool(), "s1");
  ASSERT_TRUE(until);
  EXPECT_TRUE(until->second.AccessUntil.has_value()) << "the caller's rule reads the access end";
  auto unknown = GetSessionUser(ctx, pool(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.err(), NotFound()));
}

TEST_F(SessionsDB, TouchNeverShortensAndDeleteUserSessionsKeepsOne) {
  const int64_t uid = makeUser("anna");
  const int64_t other = makeUser("bert");
  const core::WallTime exp = std::chrono::floor<std::chrono::microseconds>(later(8h));
  ASSERT_FALSE(CreateSession(ctx, pool(), "a", uid, exp, ""));
  // The renewing read of a signed-in request, due whenever the session was seen before now.
  auto touch = [&](core::WallTime expiry) {
    // Puts last_seen an hour back before each call, so that the second touch is as clearly due as
    // the first.
    exec("UPDATE sessions SET last_seen = now() - interval '1 hour' WHERE id = 'a'");
    const core::WallTime now = later(0s);
    auto t = GetSessionUserTouch(ctx, pool(), "a", {true, now, now, expiry, uid});
    EXPECT_TRUE(t && t->touched) << (t ? "not touched" : t.err().Text());
  };
  // One hour is less than the 8 the session has, so the expiry must stay at exp while last_seen
  // moves to now.
  touch(later(1h));
  auto su = GetSessionUser(ctx, pool(), "a");
  ASSERT_TRUE(su);
  EXPECT_EQ(su->first.ExpiresAt, exp);
  EXPECT_GT(su->first.LastSeen, std::chrono::system_clock::now() - 1min);
  const core::WallTime longer = std::chrono::floor<std::chrono::microseconds>(later(10h));
  // Ten hours exceed the stored 8, so this time the new expiry is taken exactly.
  touch(longer);
  EXPECT_EQ(GetSessionUser(ctx, pool(), "a")->first.ExpiresAt, longer);

  ASSERT_FALSE(CreateSession(ctx, pool(), "b", uid, exp, ""));
  // Bert's session shows that the delete is bound to one account: it outlives both calls below.
  ASSERT_FALSE(CreateSession(ctx, pool(), "c", other, exp, ""));
  ASSERT_FALSE(DeleteUserSessions(ctx, pool(), uid, "b"));
  EXPECT_EQ(sessionIDs(), (std::vector<std::string>{"b", "c"}));
  // No session has an empty id, so nothing is spared and "b" goes as well.
  ASSERT_FALSE(DeleteUserSessions(ctx, pool(), uid, ""));
  EXPECT_EQ(sessionIDs(), (std::vector<std::string>{"c"}));
}

TEST_F(SessionsDB, CleanUpRemovesExpiredAndIdleSessions) {
  // One account per rule; each session idle for 20 minutes unless said otherwise.
  const int64_t plain = makeUser("plain");
  const int64_t own = makeUser("ownidle");
  const int64_t optOut = makeUser("optout");
  const int64_t kiosk = makeUser("kiosk");
  const int64_t support = makeUser("support");
  exec("UPDATE users SET idle_enabled = true, idle_minutes = 10 WHERE id = $1", {own});
  exec("UPDATE users SET idle_enabled = false WHERE id = $1", {optOut});
  // The kiosk gets its own idle limit of one minute, switched on, so that only is_kiosk can
  // explain why its session survives 5 idle hours.
  exec("UPDATE users SET is_kiosk = true, idle_enabled = true, idle_minutes = 1 WHERE id = $1",
       {kiosk});
  // Its session is neither expired nor idle, which leaves the ended access as the only reason to
  // delete it.
  exec("UPDATE users SET access_until = now() - interval '1 minute' WHERE id = $1", {support});
  // expires and idle are interval texts, counted forward and back from the database's now; "-1
  // second" is a session already expired.
  const struct {
    const char* id;
    int64_t user;
    const char* expires;
    const char* idle;
  } rows[] = {
      {"plain-idle", plain, "8 hours", "20 minutes"},
      {"plain-fresh", plain, "8 hours", "1 minute"},
      {"plain-expired", plain, "-1 second", "0 seconds"},
      {"own-idle", own, "8 hours", "12 minutes"},
      {"own-fresh", own, "8 hours", "5 minutes"},
      {"optout-idle", optOut, "8 hours", "5 hours"},
      {"kiosk-idle", kiosk, "8 hours", "5 hours"},
      {"kiosk-expired", kiosk, "-1 second", "0 seconds"},
      {"support", support, "8 hours", "0 seconds"},
  };
  // Run before each case, because the clean-up of the one before has deleted part of the rows.
  auto seed = [&] {
    exec("DELETE FROM sessions");
    for (const auto& r : rows)
      exec(
          "INSERT INTO sessions (id, user_id, expires_at, last_seen) VALUES ($1, $2, now() + "
          "$3::interval, now() - $4::interval)",
          {r.id, r.user, r.expires, r.idle});
  };
  struct Case {
    const char* name;
    bool siteIdle;
    core::Duration siteTime, grace;
    // Listed in the byte order that sessionIDs() gives.
    std::vector<std::string> left;
  };
  // The limit is the minutes plus the grace. With 15 + 1 = 16 site minutes, plain-idle at 20 goes;
  // with 15 + 10 = 25 it stays. For the account with 10 minutes of its own, own-idle at 12 is past
  // 10 + 1 = 11 but within 10 + 10 = 20. A site time of 60 minutes spares plain-idle and leaves
  // the own limit at 11.
  const Case cases[] = {
      {"site switch off: only accounts with their own switch idle out",
       false,
       15min,
       1min,
       {"kiosk-idle", "optout-idle", "own-fresh", "plain-fresh", "plain-idle"}},
      {"site switch on with 15 minutes",
       true,
       15min,
       1min,
       {"kiosk-idle", "optout-idle", "own-fresh", "plain-fresh"}},
      {"the grace keeps a session a little longer",
       true,
       15min,
       10min,
       {"kiosk-idle", "optout-idle", "own-fresh", "own-idle", "plain-fresh", "plain-idle"}},
      {"own minutes win over a longer site time",
       true,
       60min,
       1min,
       {"kiosk-idle", "optout-idle", "own-fresh", "plain-fresh", "plain-idle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed();
    auto n = DeleteExpiredSessions(ctx, pool(), c.siteIdle, c.siteTime, c.grace);
    ASSERT_TRUE(n) << n.err().Text();
    // The count must match the rows gone: of 9 seeded, the first case leaves 5, so 4 are reported.
    EXPECT_EQ(*n, static_cast<int64_t>(std::size(rows) - c.left.size()));
    EXPECT_EQ(sessionIDs(), c.left);
  }
}

}  // namespace
}  // namespace kel::store
