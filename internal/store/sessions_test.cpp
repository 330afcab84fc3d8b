// Sessions against a real server: families of child sessions, the session look-up that
// finds the row whatever its state, touching that never shortens, and the clean-up of
// expired and idle sessions.
#include <algorithm>

#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/users_testing.hpp"

namespace kel::store {
namespace {

using namespace std::chrono_literals;

class SessionsDB : public testing::AccountDB {
 protected:
  core::WallTime later(core::Duration d = 8h) {
    return std::chrono::time_point_cast<core::WallTime::duration>(std::chrono::system_clock::now() +
                                                                  d);
  }
  std::vector<std::string> sessionIDs() {
    std::vector<std::string> out;
    auto cur = pool().Query(ctx, "SELECT id FROM sessions ORDER BY id COLLATE \"C\"");
    EXPECT_TRUE(cur) << cur.err().Text();
    if (!cur) return out;
    while (cur->Next()) out.push_back(std::string(cur->Current().Text(0)));
    return out;
  }
  std::string parentOf(std::string_view id) {
    return scalar<std::string>("SELECT COALESCE(parent_id, '-') FROM sessions WHERE id = $1", {id});
  }
};

// The session read only finds the row: a session of a disabled account, of one whose
// access ended, or past its own expiry still comes back as stored, with its family's
// root, so that one rule in the caller decides for a row read and a row remembered alike.
TEST_F(SessionsDB, TheReadFindsTheRowWhateverItsState) {
  const int64_t anna = makeUser("anna");
  ASSERT_FALSE(CreateSession(ctx, pool(), "root", anna, later(1h), ""));
  ASSERT_FALSE(CreateChildSession(ctx, pool(), "tab", "root", anna, later(1h), ""));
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
  ASSERT_FALSE(CreateChildSession(ctx, pool(), "child2", "child1", uid, later(), "10.0.0.1"));
  ASSERT_FALSE(CreateChildSession(ctx, pool(), "orphan", "gone", uid, later(), ""));
  ASSERT_FALSE(CreateSession(ctx, pool(), "other", uid, later(), ""));
  EXPECT_EQ(parentOf("root"), "-");
  EXPECT_EQ(parentOf("child1"), "root");
  EXPECT_EQ(parentOf("child2"), "root");  // from a child: still the root
  EXPECT_EQ(parentOf("orphan"), "gone");

  // The root idles out alone; its children stay one family under its id.
  ASSERT_FALSE(DeleteSession(ctx, pool(), "root"));
  ASSERT_FALSE(CreateChildSession(ctx, pool(), "child3", "child2", uid, later(), ""));
  EXPECT_EQ(parentOf("child3"), "root");

  auto none = DeleteSessionFamily(ctx, pool(), "unknown");
  ASSERT_TRUE(none) << none.err().Text();
  EXPECT_TRUE(none->empty());

  auto gone = DeleteSessionFamily(ctx, pool(), "child2");
  ASSERT_TRUE(gone) << gone.err().Text();
  std::sort(gone->begin(), gone->end());
  EXPECT_EQ(*gone, (std::vector<std::string>{"child1", "child2", "child3"}));
  EXPECT_EQ(sessionIDs(), (std::vector<std::string>{"orphan", "other"}));

  ASSERT_FALSE(CreateSession(ctx, pool(), "root2", uid, later(), ""));
  ASSERT_FALSE(CreateChildSession(ctx, pool(), "kid", "root2", uid, later(), ""));
  gone = DeleteSessionFamily(ctx, pool(), "root2");
  ASSERT_TRUE(gone);
  std::sort(gone->begin(), gone->end());
  EXPECT_EQ(*gone, (std::vector<std::string>{"kid", "root2"}));
}

TEST_F(SessionsDB, SessionUserCarriesTheAccount) {
  const int64_t uid = makeUser("anna", "admin", "anna@example.com");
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
  EXPECT_EQ(out.rfind(R"({"userId":)", 0), 0u);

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
  exec("UPDATE sessions SET last_seen = now() - interval '1 hour' WHERE id = 'a'");
  ASSERT_FALSE(TouchSession(ctx, pool(), "a", later(1h)));
  auto su = GetSessionUser(ctx, pool(), "a");
  ASSERT_TRUE(su);
  EXPECT_EQ(su->first.ExpiresAt, exp);
  EXPECT_GT(su->first.LastSeen, std::chrono::system_clock::now() - 1min);
  const core::WallTime longer = std::chrono::floor<std::chrono::microseconds>(later(10h));
  ASSERT_FALSE(TouchSession(ctx, pool(), "a", longer));
  EXPECT_EQ(GetSessionUser(ctx, pool(), "a")->first.ExpiresAt, longer);
  EXPECT_FALSE(TouchSession(ctx, pool(), "gone", longer));

  ASSERT_FALSE(CreateSession(ctx, pool(), "b", uid, exp, ""));
  ASSERT_FALSE(CreateSession(ctx, pool(), "c", other, exp, ""));
  ASSERT_FALSE(DeleteUserSessions(ctx, pool(), uid, "b"));
  EXPECT_EQ(sessionIDs(), (std::vector<std::string>{"b", "c"}));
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
  exec("UPDATE users SET is_kiosk = true, idle_enabled = true, idle_minutes = 1 WHERE id = $1",
       {kiosk});
  exec("UPDATE users SET access_until = now() - interval '1 minute' WHERE id = $1", {support});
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
    std::vector<std::string> left;
  };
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
    EXPECT_EQ(*n, static_cast<int64_t>(std::size(rows) - c.left.size()));
    EXPECT_EQ(sessionIDs(), c.left);
  }
}

}  // namespace
}  // namespace kel::store
