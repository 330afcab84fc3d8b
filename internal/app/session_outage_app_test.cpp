// Sessions ended or narrowed before an outage of the whole server's database (stopped, or
// hanging behind a relay that freezes), and one signed out during it: none of them gets
// back in on what the server remembers (who is signed in, a new live channel, the health
// detail), while the untouched administrator keeps all three. The sign-out made during
// the outage holds after the database is back and reaches it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/api/channel_testing.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/app/apppeer_test.hpp"
#include "internal/app/rundb_test.hpp"
#include "internal/auth/auth.hpp"
#include "internal/pgtest/relay.hpp"
#include "internal/store/owncluster_testing.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/users.hpp"

namespace kel::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using api::testing::ClientResponse;

const std::string kPassword = "Plant-Case-Pass-2026";

std::unique_ptr<store::testing::OwnCluster> outageCluster;

enum class Outage { stopped, frozen };

class SessionOutageRun : public testing::RunDB, public ::testing::WithParamInterface<Outage> {
 protected:
  static void SetUpTestSuite() { outageCluster = store::testing::OwnCluster::ForSuite(); }
  static void TearDownTestSuite() { outageCluster.reset(); }
  void SetUp() override {
    ASSERT_NE(outageCluster, nullptr) << "the test's own PostgreSQL did not start";
    RunDB::SetUp();
    if (!HasFatalFailure() && GetParam() == Outage::frozen) behindRelay();
  }
  void TearDown() override {
    if (outageCluster && !outageCluster->Running()) outageCluster->Start();
    RunDB::TearDown();
  }
  void databaseAway() {
    if (relay)
      relay->Freeze();
    else
      ASSERT_TRUE(outageCluster->Stop());
  }
  void databaseBack() {
    if (relay)
      relay->Thaw();
    else
      ASSERT_TRUE(outageCluster->Start());
  }

  Result<ClientResponse> call(const std::string& method, const std::string& path,
                              const std::string& cookie, const std::string& body = {}) {
    api::testing::RequestSpec::HeaderList h = {{"X-Requested-With", "test"}};
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return api::testing::Fetch(addr, {method, path, h, body});
  }
  int status(const std::string& method, const std::string& path, const std::string& cookie,
             const std::string& body = {}) {
    Result<ClientResponse> r = call(method, path, cookie, body);
    return r ? r->status : -1;
  }
  static boost::json::value json(const ClientResponse& r) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    return ec ? boost::json::value() : v;
  }
  // Signs in and makes one request, which this server then remembers; the cookie.
  std::string session(const std::string& user, const std::string& password = kPassword) {
    Result<ClientResponse> r =
        call("POST", "/api/v1/auth/login", "",
             R"({"username":")" + user + R"(","password":")" + password + R"("})");
    EXPECT_TRUE(r && r->status == 200) << user << ": " << (r ? r->body : r.err().Text());
    if (!r) return "";
    std::string cookie(r->header.Get("Set-Cookie"));
    cookie = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(status("GET", "/api/v1/auth/me", cookie), 200) << user;
    return cookie;
  }
  // A second administrator account; its id.
  std::string makeAdmin(const std::string& name) {
    Result<ClientResponse> r = call("POST", "/api/v1/admin/users", admin,
                                    R"({"username":")" + name + R"(","password":")" + kPassword +
                                        R"(","role":"admin","mustChangePassword":false})");
    EXPECT_TRUE(r && r->status == 201) << name << ": " << (r ? r->body : r.err().Text());
    if (!r || r->status != 201) return "0";
    return std::to_string(json(*r).at("id").as_int64());
  }
  // A support grant; the password it shows.
  std::string grantSupport() {
    Result<ClientResponse> r = call("POST", "/api/v1/admin/support", admin, R"({"hours":2})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.err().Text());
    if (!r || r->status != 200) return "";
    return std::string(json(*r).at("password").as_string());
  }
  // The close status the server sent, 0 when none came within 10 s. The server may end
  // the connection once its closing handshake's wait is over, as a test that reads its
  // channels one after the other answers late.
  static int closedWith(api::chantest::WsTestClient& ws) {
    for (int i = 0; i < 1000; ++i) {
      boost::beast::error_code ec;
      if (ws.Read(ec, 10s)) continue;
      return ec == boost::beast::error::timeout ? 0 : ws.ws.reason().code;
    }
    return -1;
  }
  int64_t sessionRows(const std::string& user) {
    int64_t n = -1;
    EXPECT_FALSE(st_->Pool()
                     .QueryRow(ctx,
                               "SELECT count(*) FROM sessions s JOIN users u ON u.id = s.user_id "
                               "WHERE u.username = $1",
                               {user})
                     .Scan(n));
    return n;
  }

  std::string addr;
  std::string admin;
};

TEST_P(SessionOutageRun, EndedSessionsStayOutWhileTheDatabaseIsAway) {
  std::unique_ptr<Running> run = runApp();
  ASSERT_TRUE(run);
  addr = run->addr;
  admin = setUpAdmin(addr);
  ASSERT_FALSE(admin.empty());

  struct Case {
    std::string name;
    std::string cookie;
  };
  std::vector<Case> cases;
  // Each session below is remembered by the server before it ends.
  {
    makeAdmin("leaver");
    const std::string c = session("leaver");
    EXPECT_EQ(status("POST", "/api/v1/auth/logout", c), 204);
    cases.push_back({"signed out", c});
  }
  {
    const std::string id = makeAdmin("everywhere");
    const std::string c = session("everywhere");
    EXPECT_EQ(status("POST", "/api/v1/admin/users/" + id + "/reset-password", admin), 200);
    cases.push_back({"signed out everywhere (a new password set by an administrator)", c});
  }
  {
    const std::string id = makeAdmin("disabled");
    const std::string c = session("disabled");
    EXPECT_EQ(status("PUT", "/api/v1/admin/users/" + id, admin, R"({"disabled":true})"), 200);
    cases.push_back({"account disabled", c});
  }
  {
    const std::string id = makeAdmin("demoted");
    const std::string c = session("demoted");
    EXPECT_EQ(status("PUT", "/api/v1/admin/users/" + id, admin, R"({"role":"viewer"})"), 200);
    cases.push_back({"made a viewer", c});
  }
  {
    makeAdmin("changer");
    const std::string c = session("changer");
    const std::string other = session("changer");
    EXPECT_EQ(status("POST", "/api/v1/auth/change-password", other,
                     R"({"currentPassword":")" + kPassword +
                         R"(","newPassword":"Another-Case-Pass-2026"})"),
              200);
    cases.push_back({"own password changed in another session", c});
  }
  {
    const std::string id = makeAdmin("removed");
    const std::string c = session("removed");
    EXPECT_EQ(status("DELETE", "/api/v1/admin/users/" + id, admin), 204);
    cases.push_back({"account deleted", c});
  }
  {
    const std::string c = session("tolvane-support", grantSupport());
    EXPECT_EQ(status("DELETE", "/api/v1/admin/support", admin), 204);
    cases.push_back({"support access ended", c});
  }
  // Support access granted again, to run out during the outage. A change of an account
  // keeps its reads from being remembered for a few seconds.
  const std::string supportPassword = grantSupport();
  const auto granted = Clock::now();
  const std::string runOut = session("tolvane-support", supportPassword);
  makeAdmin("late-leaver");
  const std::string late = session("late-leaver");
  std::this_thread::sleep_until(granted + 11s);
  auto set = st_->Pool().Exec(
      ctx, "UPDATE users SET access_until = now() + interval '8 seconds' WHERE username = $1",
      {"tolvane-support"});
  ASSERT_TRUE(set) << set.err().Text();
  const auto endsAt = Clock::now() + 8s;
  ASSERT_EQ(status("GET", "/api/v1/auth/me", runOut), 200);
  api::chantest::WsTestClient supportChannel;
  ASSERT_FALSE(supportChannel.Connect(addr, "/ws", runOut));
  ASSERT_EQ(status("GET", "/api/v1/auth/me", late), 200);
  ASSERT_EQ(status("GET", "/api/v1/auth/me", admin), 200);

  databaseAway();
  {
    // Signed out during the outage: answered at once, the cookie cleared.
    const auto start = Clock::now();
    Result<ClientResponse> out = call("POST", "/api/v1/auth/logout", late);
    ASSERT_TRUE(out) << out.err().Text();
    EXPECT_EQ(out->status, 204);
    EXPECT_EQ(std::string(out->header.Get("Set-Cookie")).rfind("tolvane_session=; ", 0), 0u);
    EXPECT_LT(Clock::now() - start, 3s);
    cases.push_back({"signed out during the outage", late});
  }
  std::this_thread::sleep_until(endsAt + 1s);
  {
    // Its live channel ends with the access, whatever the database's state.
    std::string reason;
    EXPECT_EQ(supportChannel.ReadUntilClosed(&reason, 5s), 1008);
    EXPECT_EQ(reason, "session ended");
    cases.push_back({"support access run out", runOut});
  }

  // Each case's three questions at once: a hanging database holds one session read at
  // a time for its limit, the others answer meanwhile.
  struct Answer {
    int me = 0;
    int channel = 0;  // the upgrade's status
    int health = 0;
    bool detail = false;
  };
  auto ask = [&](const std::string& cookie) {
    Answer out;
    out.me = status("GET", "/api/v1/auth/me", cookie);
    api::chantest::WsTestClient ws;
    (void)ws.Connect(addr, "/ws", cookie);
    out.channel = ws.handshakeStatus;
    Result<ClientResponse> h = call("GET", "/api/v1/health", cookie);
    out.health = h ? h->status : -1;
    out.detail = h && h->body.find("\"uptimeSeconds\"") != std::string::npos;
    return out;
  };
  std::vector<std::future<Answer>> answers;
  for (const Case& c : cases) answers.push_back(std::async(std::launch::async, ask, c.cookie));
  std::future<Answer> control = std::async(std::launch::async, ask, admin);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Answer got = answers[i].get();
    EXPECT_TRUE(got.me == 401 || got.me == 503) << got.me;
    EXPECT_NE(got.channel, 101) << "no live channel";
    EXPECT_EQ(got.health, 200);
    EXPECT_FALSE(got.detail) << "no administrator's health detail";
  }
  {
    SCOPED_TRACE("the untouched administrator");
    const Answer got = control.get();
    EXPECT_EQ(got.me, 200);
    EXPECT_EQ(got.channel, 101);
    EXPECT_EQ(got.health, 200);
    EXPECT_TRUE(got.detail);
  }

  databaseBack();
  if (HasFatalFailure()) return;
  // The sign-out made during the outage reaches the database, and holds meanwhile.
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline && sessionRows("late-leaver") != 0) {
    EXPECT_EQ(status("GET", "/api/v1/auth/me", late), 401);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(sessionRows("late-leaver"), 0);
  EXPECT_EQ(status("GET", "/api/v1/auth/me", late), 401);
  EXPECT_EQ(status("GET", "/api/v1/auth/me", admin), 200);
}

// Ends and narrowings made where this server has no hand in them: the command line's
// reset, plain SQL and a second server on the same database. Each session was
// remembered here with a live channel open; the channel ends when the change is made,
// and neither the memory nor the channel lets the session back in during the outage or
// after it.
TEST_P(SessionOutageRun, EndsMadeElsewhereStayOutDuringAndAfterTheOutage) {
  std::unique_ptr<Running> run = runApp();
  ASSERT_TRUE(run);
  addr = run->addr;
  admin = setUpAdmin(addr);
  ASSERT_FALSE(admin.empty());
  std::unique_ptr<Running> other = runApp({}, "second");
  ASSERT_TRUE(other);
  const std::string otherAddr = other->addr;
  auto callOther = [&](const std::string& method, const std::string& path,
                       const std::string& cookie, const std::string& body = {}) {
    std::string keep = addr;
    addr = otherAddr;
    const int st = status(method, path, cookie, body);
    addr = keep;
    return st;
  };
  auto sql = [&](const std::string& text, const store::Args& args) {
    auto r = st_->Pool().Exec(ctx, text, args);
    EXPECT_TRUE(r) << text << ": " << r.err().Text();
  };

  struct Case {
    std::string name;
    std::function<void(const std::string& id, const std::string& cookie)> end;
    // Set as the case runs.
    struct Run {
      std::string cookie;
      std::unique_ptr<api::chantest::WsTestClient> channel;
    };
    std::shared_ptr<Run> run = std::make_shared<Run>();
  };
  std::vector<Case> cases;
  cases.push_back({.name = "reset from the command line",
                   .end = [&](const std::string& id, const std::string&) {
                     // What the command line's reset does, on a connection of its own.
                     const int64_t uid = std::stoll(id);
                     auth::PasswordHasher hasher;
                     auto hash = hasher.HashPassword("Reset-By-Hand-Pass-2026");
                     ASSERT_TRUE(hash);
                     ASSERT_FALSE(store::SetUserPassword(ctx, st_->Pool(), uid, *hash, true));
                     ASSERT_FALSE(store::DeleteUserSessions(ctx, st_->Pool(), uid, ""));
                   }});
  cases.push_back(
      {.name = "sessions deleted by SQL", .end = [&](const std::string& id, const std::string&) {
         sql("DELETE FROM sessions WHERE user_id = $1", {std::stoll(id)});
       }});
  cases.push_back(
      {.name = "made a viewer by SQL", .end = [&](const std::string& id, const std::string&) {
         sql("UPDATE users SET role = 'viewer' WHERE id = $1", {std::stoll(id)});
       }});
  cases.push_back(
      {.name = "disabled by SQL", .end = [&](const std::string& id, const std::string&) {
         sql("UPDATE users SET disabled = true WHERE id = $1", {std::stoll(id)});
       }});
  cases.push_back({.name = "signed out through the other server",
                   .end = [&](const std::string&, const std::string& c) {
                     EXPECT_EQ(callOther("POST", "/api/v1/auth/logout", c), 204);
                   }});
  cases.push_back(
      {.name = "disabled through the other server",
       .end = [&](const std::string& id, const std::string&) {
         EXPECT_EQ(callOther("PUT", "/api/v1/admin/users/" + id, admin, R"({"disabled":true})"),
                   200);
       }});
  cases.push_back(
      {.name = "made a viewer through the other server",
       .end = [&](const std::string& id, const std::string&) {
         EXPECT_EQ(callOther("PUT", "/api/v1/admin/users/" + id, admin, R"({"role":"viewer"})"),
                   200);
       }});
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "elsewhere" + std::to_string(++n);
    const std::string id = makeAdmin(name);
    c.run->cookie = session(name);
    c.run->channel = std::make_unique<api::chantest::WsTestClient>();
    ASSERT_FALSE(c.run->channel->Connect(addr, "/ws", c.run->cookie));
    c.end(id, c.run->cookie);
  }
  api::chantest::WsTestClient control;
  ASSERT_FALSE(control.Connect(addr, "/ws", admin));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Heard at once, not at the channel's next minute.
    EXPECT_EQ(closedWith(*c.run->channel), 1008) << "the live channel ends";
  }
  ASSERT_EQ(status("GET", "/api/v1/auth/me", admin), 200);

  databaseAway();
  auto admittedAsAdmin = [&](const std::string& cookie) {
    Result<ClientResponse> me = call("GET", "/api/v1/auth/me", cookie);
    return me && me->status == 200 && me->body.find("\"role\":\"admin\"") != std::string::npos;
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(admittedAsAdmin(c.run->cookie)) << "during the outage";
    api::chantest::WsTestClient ws;
    (void)ws.Connect(addr, "/ws", c.run->cookie);
    EXPECT_NE(ws.handshakeStatus, 101) << "no live channel during the outage";
  }
  {
    SCOPED_TRACE("the untouched administrator rides through");
    EXPECT_TRUE(admittedAsAdmin(admin));
    api::chantest::WsTestClient ws;
    (void)ws.Connect(addr, "/ws", admin);
    EXPECT_EQ(ws.handshakeStatus, 101);
  }
  databaseBack();
  if (HasFatalFailure()) return;
  const auto back = Clock::now();
  while (Clock::now() < back + 20s && !admittedAsAdmin(admin)) std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) {
    for (Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(admittedAsAdmin(c.run->cookie)) << "after the outage";
    }
    std::this_thread::sleep_for(1s);
  }
}

// A panel whose only traffic is who is signed in and its live channel: a session deleted
// by SQL (before the outage, and on a frozen path also during it, which this server cannot
// hear until it thaws) is refused within 3 s of the database's return.
TEST_P(SessionOutageRun, ASessionDeletedBySQLIsRefusedSoonAfterTheReturn) {
  std::unique_ptr<Running> run = runApp();
  ASSERT_TRUE(run);
  addr = run->addr;
  admin = setUpAdmin(addr);
  ASSERT_FALSE(admin.empty());
  makeAdmin("before");
  const std::string before = session("before");
  makeAdmin("during");
  const std::string during = session("during");
  api::chantest::WsTestClient channel;
  ASSERT_FALSE(channel.Connect(addr, "/ws", admin));
  auto del = [&](const std::string& user) {
    auto r = st_->Pool().Exec(
        ctx, "DELETE FROM sessions WHERE user_id = (SELECT id FROM users WHERE username = $1)",
        {user});
    EXPECT_TRUE(r) << r.err().Text();
  };
  del("before");
  std::this_thread::sleep_for(500ms);
  databaseAway();
  // The test's own connection reaches a frozen path's database; a stopped one takes nothing.
  if (GetParam() == Outage::frozen) del("during");
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(status("GET", "/api/v1/auth/me", before), 200) << "during the outage";
    (void)status("GET", "/api/v1/auth/me", admin);
    (void)status("GET", "/api/v1/auth/me", during);
    std::this_thread::sleep_for(1s);
  }
  databaseBack();
  if (HasFatalFailure()) return;
  const auto back = Clock::now();
  const std::vector<std::string> gone = GetParam() == Outage::frozen
                                            ? std::vector<std::string>{before, during}
                                            : std::vector<std::string>{before};
  for (const std::string& cookie : gone) {
    int st = 0;
    while (Clock::now() < back + 3s && (st = status("GET", "/api/v1/auth/me", cookie)) != 401)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(st, 401) << "refused within 3 s of the return";
  }
  EXPECT_EQ(status("GET", "/api/v1/auth/me", admin), 200);
}

// Signed out during the outage, then the server stops and starts again before the
// database is back: the sign-out holds from the first request after the start, and its
// rows go once the database answers.
TEST_P(SessionOutageRun, ASignOutDuringTheOutageSurvivesARestart) {
  std::unique_ptr<Running> run = runApp();
  ASSERT_TRUE(run);
  addr = run->addr;
  admin = setUpAdmin(addr);
  ASSERT_FALSE(admin.empty());
  makeAdmin("leaver");
  const std::string leaver = session("leaver");
  databaseAway();
  EXPECT_EQ(status("POST", "/api/v1/auth/logout", leaver), 204);
  run.reset();  // as at SIGTERM
  std::future<void> returns = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(3s);
    databaseBack();
  });
  // Starts once its database answers, with the sign-out applied before anything is served.
  run = runApp();
  returns.get();
  ASSERT_TRUE(run);
  addr = run->addr;
  EXPECT_EQ(status("GET", "/api/v1/auth/me", leaver), 401) << "the first request after the start";
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline && sessionRows("leaver") != 0) std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sessionRows("leaver"), 0);
  EXPECT_EQ(status("GET", "/api/v1/auth/me", leaver), 401);
  EXPECT_FALSE(std::filesystem::exists(home.str("data") + "/signed-out-sessions"))
      << "nothing is left to keep";
}

INSTANTIATE_TEST_SUITE_P(Outages, SessionOutageRun,
                         ::testing::Values(Outage::stopped, Outage::frozen),
                         [](const ::testing::TestParamInfo<Outage>& i) {
                           return i.param == Outage::stopped ? "Stopped" : "Frozen";
                         });

}  // namespace
}  // namespace kel::app
