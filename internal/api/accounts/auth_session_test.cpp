// Sign-out of a whole session family, session slots, idle sign-out, the own idle choice
// and the signed-in user's answer.
#include <gtest/gtest.h>

#include "internal/api/accounts/auth_testing.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;
using testing::Browser;

// Signs a user in before each test, then drives the session routes through the router and checks
// both the answers and the rows they leave behind. Each test therefore starts with one session row
// and with the root cookie in the shared browser; copying that browser stands for opening another
// tab. Time moves only when a test advances the clock. The last test swaps in a session store that
// counts its statements, which has to happen before the server is built.
class Sessions : public testing::AuthSite {
 protected:
  int64_t id = 0;
  std::string kioskList = "[]";
  // The lambda reads kioskList at each request, so a test can change the list after the server has
  // been built.
  void editDeps(AccountDeps& a) override {
    a.kioskRotation = [this](const core::Context&, int64_t) -> Result<std::string> {
      return kioskList;
    };
  }
  void SetUp() override {
    AuthSite::SetUp();
    // A fatal failure in the base set-up returns only from that function, so without this check
    // the sign-in would run on a half-built site.
    if (HasFatalFailure()) return;
    id = makeUser("anna", "anna-password-1");
    ASSERT_EQ(call("POST", "/auth/login", login("anna", "anna-password-1")).Status(), 200);
  }
  int64_t sessionCount() { return scalar<int64_t>("SELECT count(*) FROM sessions"); }
};

TEST_F(Sessions, SignOutEndsTheWholeFamily) {
  Browser tabA = browser, tabB = browser;
  tabA.slot = "taba";
  ASSERT_EQ(call(tabA, "POST", "/auth/slot").Status(), 204);
  // The jars are separate copies, so tab B needs tab A's slot cookie by hand: claimSlot finds the
  // parent named in X-Session-From through that cookie.
  tabB.cookies = tabA.cookies;
  tabB.slot = "tabb";
  // Claimed from tab A's slot: a sibling under the same root, not a grandchild.
  ASSERT_EQ(call(tabB, "POST", "/auth/slot", "", {{"X-Session-From", "taba"}}).Status(), 204);
  // The root and two slots make three rows. Had tab B been hung under tab A's session, the next
  // query would find two distinct parents instead of one.
  EXPECT_EQ(sessionCount(), 3);
  EXPECT_EQ(
      scalar<int64_t>("SELECT count(DISTINCT parent_id) FROM sessions WHERE parent_id IS NOT NULL"),
      1);
  EXPECT_EQ(call(tabB, "GET", "/auth/me").Status(), 200);

  Response w = call(tabB, "POST", "/auth/logout");
  EXPECT_EQ(w.Status(), 204);
  EXPECT_EQ(sessionCount(), 0);
  // Each ended session is closed by its own id, while the user is released once for the whole
  // sign-out.
  EXPECT_EQ(closed.size(), 3u);
  EXPECT_EQ(released, std::vector<int64_t>{id});
  EXPECT_EQ(auditCount("logout", "entity_id = '" + std::to_string(id) + "'"), 1);
  std::vector<std::string> set = testing::SetCookies(w);
  // The slot's cookie is cleared first; logout adds the plain one only because the request named a
  // slot.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0], "tolvane_session_tabb=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(set[1], "tolvane_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // Tab A's jar still holds its cookies, since only tab B took the clearing answer. The 401 thus
  // comes from the ended sessions, not from a missing cookie.
  EXPECT_EQ(call(tabA, "GET", "/auth/me").Status(), 401);
  EXPECT_EQ(call("GET", "/auth/me").Status(), 401);

  // Signing out without a session is no error.
  Browser none;
  w = call(none, "POST", "/auth/logout");
  EXPECT_EQ(w.Status(), 204);
  EXPECT_EQ(testing::SetCookies(w).size(), 1u);
}

TEST_F(Sessions, SlotNames) {
  struct Case {
    std::string slot;
    // Lengths 3 and 17 lie just outside the allowed 4 to 16, and 4 and 16 are accepted. The other
    // two have a good length but a capital letter or a hyphen.
    int status;
  } cases[] = {{"abc", 422},  {"abcD", 422}, {std::string(17, 'a'), 422},
               {"ab-1", 422}, {"ab12", 204}, {std::string(16, 'z'), 204}};
  for (const Case& c : cases) {
    // A fresh copy per case keeps the slot cookies of earlier cases out of this one.
    Browser tab = browser;
    tab.slot = c.slot;
    Response w = call(tab, "POST", "/auth/slot");
    EXPECT_EQ(w.Status(), c.status) << c.slot;
    if (c.status == 422) {
      EXPECT_EQ(field(w), "slot");
    } else {
      EXPECT_EQ(tab.cookies.count("tolvane_session_" + c.slot), 1u);
    }
  }
  // The slot name is valid here, so the request gets past the 422 check and fails on the parent
  // session instead.
  Browser stranger;
  stranger.slot = "ab12";
  Response w = call(stranger, "POST", "/auth/slot");
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(message(w), "Please sign in.");
}

TEST_F(Sessions, IdleSessionsAreSignedOut) {
  clock.Advance(30min);
  EXPECT_EQ(call("GET", "/auth/me").Status(), 200) << "within the idle time and its minute";
  // Now 31 minutes 30 seconds after sign-in, past the 30 idle minutes and the extra one. The
  // request above did not count as activity; otherwise only 90 seconds would have passed.
  clock.Advance(1min + 30s);
  Response w = call("GET", "/auth/me");
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(code(w), "UNAUTHENTICATED");
  EXPECT_EQ(message(w), "You were signed out after a period of inactivity. Please sign in again.");
  EXPECT_EQ(sessionCount(), 0);
}

TEST_F(Sessions, OwnIdleChoice) {
  struct Case {
    std::string body;
    int status;
    // The refused values are zero and 1441, one minute more than a day.
    std::string field;
  } refused[] = {{R"({"useSite":false,"enabled":true,"minutes":0})", 422, "minutes"},
                 {R"({"useSite":false,"enabled":true,"minutes":1441})", 422, "minutes"}};
  for (const Case& c : refused) {
    Response w = call("PUT", "/auth/idle", c.body);
    EXPECT_EQ(w.Status(), c.status) << c.body;
    EXPECT_EQ(field(w), c.field);
  }
  RuntimeSettings rs;
  rs.idleMinutes = 0;
  // This stays in force for the rest of the test, so the 30 in the full answer further down is the
  // same fallback.
  srv->SetRuntimeSettings(rs);
  EXPECT_EQ(body(call("GET", "/auth/me")).at("idle").at("siteMinutes").as_int64(), 30)
      << "a site limit below 1 counts as 30";

  Response w = call("PUT", "/auth/idle", R"({"useSite":false,"enabled":true,"minutes":3})");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_TRUE(body(w).at("own").as_bool());
  // Zero minutes pass here because the site's rule is chosen. Both columns go back to NULL, and
  // that is what turns "own" false: either one being set would make it true.
  w = call("PUT", "/auth/idle", R"({"useSite":true,"minutes":0})");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_FALSE(body(w).at("own").as_bool());
  EXPECT_EQ(scalar<int64_t>(
                "SELECT count(*) FROM users WHERE idle_enabled IS NULL AND idle_minutes IS NULL"),
            1);

  w = call("PUT", "/auth/idle", R"({"useSite":false,"enabled":false,"minutes":10})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // Comparing the whole text also pins the field order and the closing newline.
  EXPECT_EQ(
      w.Body(),
      "{\"enabled\":false,\"minutes\":10,\"own\":true,\"siteEnabled\":true,\"siteMinutes\":30,"
      "\"kiosk\":false}\n");
  EXPECT_EQ(auditCount("update", "details->'idleSignOut'->>'minutes' = '10'"), 1);
  // Off for this user even though the site has it on.
  clock.Advance(2h);
  EXPECT_EQ(call("GET", "/auth/me").Status(), 200);
}

TEST_F(Sessions, TheSignedInUser) {
  exec("UPDATE users SET password_hint = 'my dog' WHERE id = $1", {id});
  Response w = call("GET", "/auth/me");
  ASSERT_EQ(w.Status(), 200);
  auto v = body(w).as_object();
  std::vector<std::string> keys;
  for (auto& kv : v) keys.emplace_back(kv.key());
  // A vector comparison checks the order of the keys too, and that an ordinary account gets no
  // kioskRotation.
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "site", "runtime", "writesEnabled", "idle",
                                            "passwordHint"}));
  EXPECT_EQ(v.at("site").as_string(), "Riverside");
  EXPECT_TRUE(v.at("writesEnabled").as_bool());
  EXPECT_EQ(v.at("passwordHint").as_string(), "my dog");
  // The hint belongs beside the user object, never inside it.
  EXPECT_FALSE(v.at("user").as_object().contains("passwordHint"));

  // Kiosk accounts: the idle choice is not theirs; a rotation shows only when not empty.
  exec("UPDATE users SET is_kiosk = true WHERE id = $1", {id});
  w = call("PUT", "/auth/idle", R"({"useSite":false,"enabled":true,"minutes":5})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "enabled");
  // The list is still "[]", which parses as an array but is empty, so me() leaves the key out.
  EXPECT_FALSE(body(call("GET", "/auth/me")).as_object().contains("kioskRotation"));
  kioskList = R"([{"pageId":"pg_1","seconds":30}])";
  EXPECT_EQ(body(call("GET", "/auth/me")).at("kioskRotation").at(0).at("seconds").as_int64(), 30);
}

// The statements the session filter makes, on the pool it reads the sessions through.
class CountingQ final : public store::Q {
 public:
  explicit CountingQ(store::Q& q) : q_(q) {}
  Result<store::CommandTag> Exec(const core::Context& ctx, std::string_view sql,
                                 const store::Args& args = {}) override {
    // Counted before forwarding, so a statement that fails counts as well.
    ++statements;
    return q_.Exec(ctx, sql, args);
  }
  Result<store::Rows> Query(const core::Context& ctx, std::string_view sql,
                            const store::Args& args = {}) override {
    ++statements;
    return q_.Query(ctx, sql, args);
  }
  store::RowResult QueryRow(const core::Context& ctx, std::string_view sql,
                            const store::Args& args = {}) override {
    ++statements;
    return q_.QueryRow(ctx, sql, args);
  }
  store::RowResult QueryRowPrepared(const core::Context& ctx, std::string_view sql,
                                    const store::Args& args = {}) override {
    ++statements;
    return q_.QueryRowPrepared(ctx, sql, args);
  }
  std::atomic<int> statements{0};

 private:
  // Not owned: the wrapped pool must outlive this object.
  store::Q& q_;
};

class SessionStatements : public Sessions {
 protected:
  std::unique_ptr<CountingQ> counted;
  std::unique_ptr<StoreSessions> countedSessions;
  // Runs after the fixture has set its plain store and before NewServer, so this pointer is the
  // one the server gets. The fixture keeps ownership of both objects.
  void editServer(ServerDeps& d) override {
    counted = std::make_unique<CountingQ>(pool());
    countedSessions = std::make_unique<StoreSessions>(*counted, clock);
    d.sessions = countedSessions.get();
  }
};

// A signed-in request reads its session with one statement, and renews it in the same
// one when the renewal is due.
TEST_F(SessionStatements, OneStatementASignedInRequestRenewalIncluded) {
  // The advances add up: the requests come 0, 1 and 21 seconds after sign-in. Activity alone does
  // not renew at 1 second; at 21 seconds it does.
  struct Step {
    const char* name;
    core::Duration advance;
    bool activity;
    bool renewed;
  } steps[] = {
      {"a request of the page's own", 0s, false, false},
      {"the person's input, seen just now", 1s, true, false},
      {"the person's input, due for renewal", 20s, true, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    clock.Advance(st.advance);
    const core::WallTime before =
        scalar<core::WallTime>("SELECT expires_at FROM sessions WHERE user_id = $1", {id});
    // Drops what the sign-in and earlier steps counted. The expiry queries go straight to pool()
    // and are not counted.
    counted->statements = 0;
    testing::RequestSpec::HeaderList h;
    if (st.activity) h.emplace_back("X-User-Activity", "1");
    Response w = call("GET", "/auth/me", "", h);
    ASSERT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(counted->statements.load(), 1);
    // A renewal shows in two places, a cookie sent again and a later expires_at; without one,
    // neither may change.
    EXPECT_EQ(!testing::SetCookies(w).empty(), st.renewed);
    EXPECT_EQ(
        scalar<core::WallTime>("SELECT expires_at FROM sessions WHERE user_id = $1", {id}) > before,
        st.renewed);
  }
}

}  // namespace
}  // namespace kel::api
