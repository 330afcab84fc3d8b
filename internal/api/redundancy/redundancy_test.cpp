// The redundancy routes against the run's PostgreSQL: a single server, a pair whose
// status and switchover come from a fake, and the failover ticket carried from one API
// server to another over the same database.
#include "internal/api/redundancy/redundancy.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;

// Drives the routes through a real handler chain and database, with fakePair standing in for the
// partner link. RedundancySite starts as a single server, and a test makes it half of a pair by
// calling SetRedundancy. The ticket test builds a second server in the same process and swaps it
// in for single calls, so one browser can meet both. The fake's refusal and switchover count let a
// test steer and observe what the route asked of the pair.
struct fakePair final : Redundancy {
  std::string name;
  mutable std::mutex mu;
  // Mutable because Switchover is const in the interface, yet the fake has to count the calls it
  // accepts.
  mutable int switchovers = 0;
  std::string refusal;  // the next Switchover's refusal; empty: accepted
  explicit fakePair(std::string n) : name(std::move(n)) {}
  std::vector<std::string> PartnerOrigins() const override { return {}; }
  std::string ServerName() const override { return name; }
  std::string Status(const core::Context&) const override {
    // The name is pasted into JSON unescaped, so it must hold no quotes or backslashes. For "A"
    // the server member reads "A".
    return R"({"self":{"server":")" + name + R"(","role":"active"},"partnerOk":true,"events":[]})";
  }
  kel::Err Switchover(const core::Context&) const override {
    std::lock_guard lk(mu);
    // A refusal returns before the count goes up, and it stays in force until the test clears it.
    if (!refusal.empty()) return kel::Err::New(refusal);
    ++switchovers;
    return {};
  }
};

class RedundancySite : public testing::AdminSite {
 protected:
  fakePair pairA{"A"}, pairB{"B"};
  std::unique_ptr<RedundancyRoutes> area;

  RouteHooks makeHooks() override {
    // The server must exist by now, since the routes keep a reference to it. They are registered
    // before the base class makes its hooks.
    area = std::make_unique<RedundancyRoutes>(*srv, RedundancyDeps{&pool()});
    area->Register(routes);
    return AccountSite::makeHooks();
  }
};

TEST_F(RedundancySite, SingleServer) {
  Response w = call(admin, "GET", "/admin/redundancy");
  ASSERT_EQ(w.Status(), 200);
  // The handler's literal has no line end; writeJSON adds it.
  EXPECT_EQ(w.Body(), "{\"enabled\":false}\n");
  w = call(admin, "POST", "/admin/redundancy/switchover");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "NOT_REDUNDANT");
  EXPECT_EQ(message(w), "This server is not one of a redundant pair.");
  w = call(admin, "POST", "/auth/failover-ticket");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "NOT_REDUNDANT");
  testing::Browser tab;
  // The ticket's value plays no part: without a pair the handler answers before looking anything
  // up. The browser is new, so the route must be open to callers who aren't signed in.
  w = call(tab, "POST", "/auth/failover", R"({"ticket":"00"})");
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(message(w), "Please sign in.");
}

TEST_F(RedundancySite, StatusHistoryAndSwitchover) {
  srv->SetRedundancy(&pairA);
  testing::Browser viewer = signedIn("watcher", "viewer");
  // The handler checks no role itself, so this 403 shows that the gate in front of it works.
  EXPECT_EQ(call(viewer, "GET", "/admin/redundancy").Status(), 403);

  Response w = call(admin, "GET", "/admin/redundancy");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = *core::ParseJSON(w.Body());
  EXPECT_EQ(v.at("enabled"), true);
  EXPECT_EQ(v.at("status").at("self").at("role"), "active");
  EXPECT_TRUE(v.at("history").as_array().empty());

  // The ASSERT inside leaves only this lambda, so a failed append marks the test as failed but
  // doesn't stop it.
  auto append = [&](std::string action, std::optional<store::AuditDetails> details) {
    store::AuditEvent ev;
    ev.Username = "system";
    ev.Action = std::move(action);
    ev.Entity = "server";
    ev.Details = std::move(details);
    ASSERT_FALSE(store::AppendAudit(ctx, pool(), ev, clock));
  };
  // Written first and therefore the oldest, this row is pushed out of the first answer by the 60
  // that follow.
  append("redundancy_bare", std::nullopt);
  // Ten more than the 50 rows the route returns. The detail values are JSON texts, which is why
  // the strings carry their own quotes.
  for (int i = 0; i < 60; ++i)
    append("redundancy_takeover",
           store::AuditDetails{
               {"text", "\"event " + std::to_string(i) + "\""},
               {"level", "\"warning\""},
               {"at", "\"2026-03-01T10:00:" + fmt::format("{:02}", i % 60) + ".123456789Z\""}});
  append("redundancyXother", std::nullopt);  // the underscore is matched literally
  w = call(admin, "GET", "/admin/redundancy");
  v = *core::ParseJSON(w.Body());
  const auto& h = v.at("history").as_array();
  ASSERT_EQ(h.size(), 50u);
  // Newest first, with the prefix cut from the kind. Had redundancyXother matched, it would stand
  // here, as it was written last.
  EXPECT_EQ(h[0].at("kind"), "takeover");
  EXPECT_EQ(h[0].at("text"), "event 59");
  EXPECT_EQ(h[0].at("level"), "warning");
  // The time comes from the event's details, not from the audit row, and keeps all nine decimals.
  EXPECT_EQ(h[0].at("at"), "2026-03-01T10:00:59.123456789Z");
  // The 50 rows run from event 59 down to event 10, so events 9 to 0 are cut.
  EXPECT_EQ(h[49].at("text"), "event 10");

  // With fewer rows the bare one shows: the row's own time, no text, level info.
  exec("ALTER TABLE audit_log DISABLE TRIGGER audit_log_immutable");
  // The trigger guards audit rows against changes, so it is off for this delete and put back right
  // after.
  exec("DELETE FROM audit_log WHERE action = 'redundancy_takeover'");
  exec("ALTER TABLE audit_log ENABLE TRIGGER audit_log_immutable");
  w = call(admin, "GET", "/admin/redundancy");
  v = *core::ParseJSON(w.Body());
  // Two of the rows written above are left, the bare one and redundancyXother, and only the first
  // counts as history.
  ASSERT_EQ(v.at("history").as_array().size(), 1u);
  const auto& bare = v.at("history").as_array()[0];
  EXPECT_EQ(bare.at("kind"), "bare");
  EXPECT_EQ(bare.at("text"), "");
  EXPECT_EQ(bare.at("level"), "info");
  // Equal to the digit because the test clock hasn't moved since the row was written.
  EXPECT_EQ(bare.at("at").as_string(), core::FormatTime(clock.Now()));

  pairA.refusal = "a switchover is already running";
  w = call(admin, "POST", "/admin/redundancy/switchover");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "SWITCHOVER_REFUSED");
  EXPECT_EQ(message(w), "a switchover is already running");
  // A refused switchover leaves no audit row, so the count of 1 further down belongs to the
  // accepted one alone.
  EXPECT_EQ(auditCount("switchover"), 0);
  pairA.refusal.clear();
  w = call(admin, "POST", "/admin/redundancy/switchover");
  EXPECT_EQ(w.Status(), 202);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(pairA.switchovers, 1);
  EXPECT_EQ(
      auditCount("switchover", "entity = 'server' AND username = 'root' AND entity_id IS NULL"), 1);
}

TEST_F(RedundancySite, FailoverTicketCarriesTheSessionToThePartner) {
  srv->SetRedundancy(&pairA);
  // Server B over the same database, with its own cookies and only the ticket routes.
  ServerDeps d;
  // Both servers share the token codec, session store and clock. A cookie set by B can therefore
  // be parsed here, and moving the clock ages a ticket for both.
  d.tokens = &tokens;
  d.sessions = sessions.get();
  d.clock = &clock;
  d.idleDefault = 30;
  d.limits = {1e6, 1e6};
  std::unique_ptr<Server> srvB = NewServer(std::move(d));
  srvB->SetRedundancy(&pairB);
  RouteSet routesB;
  // Declared before rootB and so destroyed after it, which matters because the handlers point back
  // to this object.
  RedundancyRoutes areaB(*srvB, RedundancyDeps{&pool()});
  areaB.Register(routesB);
  Handler rootB = srvB->Routes(nullptr, routesB.Hooks());
  auto onB = [&](testing::Browser& b, std::string body) {
    // Requests go to root, so B takes its place for one call. The second swap puts A back, and
    // calls made outside onB reach A.
    std::swap(root, rootB);
    Response w = call(b, "POST", "/auth/failover", std::move(body));
    std::swap(root, rootB);
    return w;
  };
  auto ticket = [&] {
    // Every ticket comes from A and from the admin's one session, so a new one replaces the last.
    Response w = call(admin, "POST", "/auth/failover-ticket");
    EXPECT_EQ(w.Status(), 200) << w.Body();
    return std::string(body(w).at("ticket").as_string());
  };
  auto sessionOf = [&](const std::string& cookie) {
    auto t = tokens.Parse(cookie);
    EXPECT_TRUE(t);
    return t ? t->SessionID : "";
  };
  const std::string mainCookie = auth::CookieFor("");
  const std::string adminSession = sessionOf(admin.cookies[mainCookie]);

  const std::string t1 = ticket();
  EXPECT_EQ(t1.size(), 48u);
  EXPECT_EQ(t1.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The issuer is stored with the session, which is how a redemption on A can be told from one on
  // B.
  EXPECT_EQ(
      scalar<std::string>("SELECT failover_issuer FROM sessions WHERE id = $1", {adminSession}),
      "A");
  EXPECT_EQ(
      scalar<int64_t>("SELECT count(*) FROM sessions WHERE failover_hash = $1::text::bytea", {t1}),
      0);  // only its digest is kept

  testing::Browser tab;
  // With a slot set, the tab should receive both its own cookie and the main one.
  tab.slot = "tab1";
  Response w = onB(tab, R"({"ticket":")" + t1 + R"("})");
  ASSERT_EQ(w.Status(), 204) << w.Body();
  ASSERT_TRUE(tab.cookies.count(mainCookie));
  ASSERT_TRUE(tab.cookies.count(auth::CookieFor("tab1")));
  // The same session id as the admin's: the session is carried over, not replaced by a new one.
  EXPECT_EQ(sessionOf(tab.cookies[mainCookie]), adminSession);
  EXPECT_EQ(sessionOf(tab.cookies[auth::CookieFor("tab1")]), adminSession);

  struct refused {
    std::string name;
    // A function rather than a string, so each ticket is issued when its case runs. Made while the
    // list is built, the tickets would replace each other and the clock would move too early.
    std::function<std::string()> make;  // the ticket to present
    bool onA = false;
  };
  std::string used = t1;
  const std::vector<refused> cases = {
      {"the same ticket again", [&] { return used; }},
      {"redeemed on the server that issued it", [&] { return ticket(); }, true},
      {"presented after 3 minutes",
       [&] {
         std::string t = ticket();
         clock.Advance(3min);
         return t;
       }},
      {"replaced by a newer one",
       [&] {
         std::string old = ticket();
         (void)ticket();
         // The newer ticket is never presented. Its digest is the one still counted after the
         // loop.
         return old;
       }},
      {"unknown", [] { return std::string(48, 'a'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = c.make();
    // A new browser for each case, so an empty cookie jar at the end proves that the refusal set
    // none.
    testing::Browser other;
    std::string b = R"({"ticket":")" + t + R"("})";
    Response r;
    if (c.onA) {
      r = call(other, "POST", "/auth/failover", b);
      EXPECT_EQ(r.Status(), 401);
      r = onB(other, b);  // used up on A, so refused on B too
    } else {
      r = onB(other, b);
    }
    EXPECT_EQ(r.Status(), 401);
    // The reasons differ but the answer doesn't, so a caller can't tell a used ticket from an
    // unknown one.
    EXPECT_EQ(code(r), "UNAUTHENTICATED");
    EXPECT_EQ(message(r), "Please sign in.");
    EXPECT_TRUE(other.cookies.empty());
  }
  // Every refused ticket of the session was used up: the newest, still unused, remains.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM sessions WHERE failover_hash IS NOT NULL"), 1);
  // A disabled account's ticket is refused.
  const std::string t = ticket();
  // The ticket was issued while the account was still enabled, so the refusal must come from the
  // account check at redemption.
  exec("UPDATE users SET disabled = true WHERE username = 'root'");
  testing::Browser late;
  EXPECT_EQ(onB(late, R"({"ticket":")" + t + R"("})").Status(), 401);
}

}  // namespace
}  // namespace kel::api
