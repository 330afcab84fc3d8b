// The remote-access switch and the support account through the router on PostgreSQL,
// with signed-in administrators; X-Test-Relay marks a request as relayed. The switch-off
// from outside also runs through a real tunnel to the fake relay.
#include "internal/api/remoteaccess/remoteaccess.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/remote/fakerelay.hpp"
#include "internal/remote/remote.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;

// The tunnel as the routes see it: its switch recorded, its status as set.
class FakeSwitch final : public RemoteSwitch {
 public:
  // Pausing also drops Connected, as with a tunnel that goes down, while switching on again does
  // not set it back. The calls are kept in order under mu because the delayed switch arrives on a
  // timer thread.
  void SetPaused(bool paused) override {
    std::lock_guard lk(mu);
    st.Paused = paused;
    if (paused) st.Connected = false;
    calls.push_back(paused);
    cv.notify_all();
  }
  RemoteStatus Status() const override {
    std::lock_guard lk(mu);
    return st;
  }
  // Waits in real time, at most 10 seconds, because advancing the test clock only wakes the timer
  // thread and the recorded call follows on that thread. False means the calls did not come.
  bool WaitCalls(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return calls.size() >= n; });
  }
  mutable std::mutex mu;
  std::condition_variable cv;
  RemoteStatus st{true, false, true, "https://line-2.relay.example", std::nullopt, ""};
  std::vector<bool> calls;
};

// The site with the remote-access routes in place of a full application. The hooks that cut an
// account off only record its id, so a test can tell who was released and who was closed, and how
// often.
class RemoteSite : public testing::AdminSite {
 protected:
  FakeSwitch sw;
  RemoteSwitch* remote = &sw;  // what the routes get; set before SetUp
  std::string publicURL;
  std::unique_ptr<RemoteAccessRoutes> area;
  std::mutex hookMu;
  std::condition_variable hookCv;
  std::vector<int64_t> releasedIDs, closedIDs;

  void TearDown() override {
    // The routes go first: their destructor ends and awaits the timer threads, which still use the
    // pool, the server and the hooks that the base class takes down afterwards.
    area.reset();
    AccountSite::TearDown();
  }
  // Reads remote and publicURL at this moment, so a derived fixture has to set them before it
  // calls the base SetUp.
  RouteHooks makeHooks() override {
    RemoteAccessDeps d;
    d.db = &pool();
    d.remote = remote;
    d.publicURL = publicURL;
    d.hasher = &hasher;
    d.linkBase = [](const Request&) { return std::string("http://plant.local:8080"); };
    d.unlockAccount = [this](int64_t id) { accounts->unlockAccount(id); };
    d.releaseUser = [this](const core::Context& c, int64_t id) {
      // The holds must be released even if the request that caused it was cancelled, so the
      // context handed over may not be done already.
      EXPECT_FALSE(c.Done());
      std::lock_guard lk(hookMu);
      releasedIDs.push_back(id);
    };
    d.closeUser = [this](int64_t id) {
      std::lock_guard lk(hookMu);
      closedIDs.push_back(id);
      // Closing is the last step of a cut-off, so this is the one hook that wakes a waiting test.
      hookCv.notify_all();
    };
    area = std::make_unique<RemoteAccessRoutes>(*srv, std::move(d));
    area->Register(routes);
    return AccountSite::makeHooks();
  }
  // Once a close is recorded, the release of the same cut-off is in releasedIDs too, because it
  // comes before the close.
  bool waitClosed(size_t n) {
    std::unique_lock lk(hookMu);
    return hookCv.wait_for(lk, 10s, [&] { return closedIDs.size() >= n; });
  }
  static testing::RequestSpec::HeaderList relayed() { return {{"X-Test-Relay", "1"}}; }
  // Counts the stored rows of the three rules. Zero means that no change was written and the
  // defaults still apply.
  int64_t settingRows() {
    return scalar<int64_t>(
        "SELECT count(*) FROM settings WHERE key IN ('remote_access_off', 'remote_control', "
        "'remote_admin_password_only')");
  }
  // The value comes back as JSON text, so a stored word keeps its quotes: all reads as "all" with
  // the quotation marks, and a switch reads as true or false.
  std::string setting(std::string_view key) {
    return scalar<std::string>("SELECT value::text FROM settings WHERE key = $1", {key});
  }
  // The support account signed in; its password from a grant.
  std::string grant(int hours = 2) {
    Response w = call(admin, "POST", "/admin/support", fmt::format("{{\"hours\":{}}}", hours));
    EXPECT_EQ(w.Status(), 200) << w.Body();
    auto v = body(w);
    // A failed grant yields an empty password. The expectation above has already recorded the
    // failure, and the test runs on.
    return v.is_object() ? std::string(v.at("password").as_string()) : "";
  }
};

TEST_F(RemoteSite, ChangesThatAreRefusedStoreNothing) {
  testing::Browser support;
  // The grant creates the support account, which then signs in as the second caller of the cases
  // below.
  const std::string pw = grant();
  ASSERT_EQ(call(support, "POST", "/auth/login", login(kSupportUsername, pw)).Status(), 200);
  struct Case {
    testing::Browser* who;
    std::string body;
    int status;
    std::string field, message;
  };
  // The third case pairs a valid switch with a word in the wrong case. The whole change must be
  // refused, so the valid half may not be stored or carried out either.
  const Case cases[] = {
      {&admin, "{}", 422, "on", "Nothing to change"},
      {&admin, R"({"on":null,"remoteControl":null})", 422, "on", "Nothing to change"},
      {&admin, R"({"remoteControl":"Off","on":true})", 422, "remoteControl",
       "Choose off, supervisors or all"},
      {&support, R"({"on":false})", 403, "",
       "Only the plant's own administrators can change support access."},
  };
  for (const Case& c : cases) {
    Response w = call(*c.who, "PUT", "/admin/remote-access", c.body);
    EXPECT_EQ(w.Status(), c.status) << c.body << " " << w.Body();
    EXPECT_EQ(field(w), c.field) << c.body;
    EXPECT_EQ(message(w), c.message) << c.body;
  }
  // Checked once after all four cases: a single stored row or a single call of the switch from any
  // of them would show here.
  EXPECT_EQ(settingRows(), 0);
  EXPECT_TRUE(sw.calls.empty());
  // The support account may look.
  EXPECT_EQ(call(support, "GET", "/admin/remote-access").Status(), 200);
}

TEST_F(RemoteSite, DefaultsFailClosedAndAChangeIsStoredAuditedAndSwitched) {
  Response w = call(admin, "GET", "/admin/remote-access");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // With no row stored, two-step sign-in is required of administrators and control from outside is
  // off. The tunnel's part comes from the initial status of the fake switch.
  EXPECT_EQ(body(w), *core::ParseJSON(R"({"configured":true,"adminTwoStep":true,
      "remoteControl":"off","enabled":true,"paused":false,"connected":true,
      "publicUrl":"https://line-2.relay.example"})"));

  w = call(admin, "PUT", "/admin/remote-access",
           R"({"adminTwoStep":false,"remoteControl":"all","on":false})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // Switched before the answer, which shows the status after the switch.
  EXPECT_EQ(sw.calls, std::vector<bool>{true});
  auto v = body(w);
  EXPECT_EQ(v.at("paused"), true);
  EXPECT_EQ(v.at("connected"), false);
  EXPECT_EQ(v.at("adminTwoStep"), false);
  EXPECT_EQ(v.at("remoteControl"), "all");
  // The field is left out for a local request and is not written as false.
  EXPECT_FALSE(v.as_object().contains("viaRelay"));
  // Two of the rows hold the opposite of the request's field: on false is stored as
  // remote_access_off true, and adminTwoStep false as remote_admin_password_only true.
  EXPECT_EQ(setting("remote_access_off"), "true");
  EXPECT_EQ(setting("remote_control"), "\"all\"");
  EXPECT_EQ(setting("remote_admin_password_only"), "true");
  auto rows = pool().Query(ctx,
                           "SELECT action, entity_id, COALESCE(details::text, ''), username "
                           "FROM audit_log WHERE entity = 'settings' ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string a, id, d, u;
    ASSERT_FALSE(rows->Scan(a, id, d, u));
    got.push_back(a + " " + id + " " + d + " " + u);
  }
  // One entry for each changed rule, in a fixed order that does not follow the request: the body
  // names adminTwoStep first, yet its entry is the last. The entry holds the rule as asked for,
  // required false, and not the inverted stored value.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "remote_access_off remote_access_off {} root",
                     "remote_control remote_control {\"mode\": \"all\"} root",
                     "remote_admin_two_step remote_admin_password_only {\"required\": false} root",
                 }));

  // On again; a stored word in another case counts as off.
  w = call(admin, "PUT", "/admin/remote-access", R"({"on":true})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The switch takes the opposite of on, so off followed by on is recorded as true, then false.
  EXPECT_EQ(sw.calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(auditCount("remote_access_on"), 1);
  // Written by SQL because the route refuses such a word, as the refused "Off" shows in the test
  // above.
  exec("UPDATE settings SET value = '\"ALL\"' WHERE key = 'remote_control'");
  EXPECT_EQ(body(call(admin, "GET", "/admin/remote-access")).at("remoteControl"), "off");
}

TEST_F(RemoteSite, SwitchingOffFromOutsideAnswersFirstAndSwitchesASecondLater) {
  Response w = call(admin, "PUT", "/admin/remote-access", R"({"on":false})", relayed());
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = body(w);
  EXPECT_EQ(v.at("paused"), true);
  EXPECT_EQ(v.at("viaRelay"), true);
  // The answer already says paused while the switch has not been called. The rule itself is stored
  // before the answer.
  EXPECT_TRUE(sw.calls.empty());
  EXPECT_EQ(setting("remote_access_off"), "true");
  // The timer thread must be asleep before the clock moves. If it started its sleep after the
  // advance, its second would count from the later time and the steps below would miss it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // One millisecond short of the delay must not fire the timer, and the next one completes the
  // second: 999 ms + 1 ms = 1 s.
  clock.Advance(999ms);
  EXPECT_TRUE(sw.calls.empty());
  clock.Advance(1ms);
  ASSERT_TRUE(sw.WaitCalls(1));
  EXPECT_EQ(sw.calls, std::vector<bool>{true});
}

class UnconfiguredSite : public RemoteSite {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which builds the routes from this pointer.
    remote = nullptr;
    RemoteSite::SetUp();
  }
};

TEST_F(UnconfiguredSite, ShowsTheRulesAndRefusesEveryChange) {
  Response w = call(admin, "GET", "/admin/remote-access");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The status fields show their default values, and publicUrl is missing because there is no
  // address to show.
  EXPECT_EQ(body(w), *core::ParseJSON(R"({"configured":false,"adminTwoStep":true,
      "remoteControl":"off","enabled":false,"paused":false,"connected":false})"));
  // Even a rule that does not touch the switch is refused without a tunnel, and the error is still
  // placed on the field "on".
  w = call(admin, "PUT", "/admin/remote-access", R"({"remoteControl":"all"})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "on");
  EXPECT_EQ(message(w),
            "Remote access is not set up for this plant. Tolvane sets it up (config.yaml, "
            "remoteAccess).");
  EXPECT_EQ(settingRows(), 0);
}

TEST_F(RemoteSite, SupportGrantShowsThePasswordOnceAndARegrantEndsTheOldOne) {
  Response w = call(admin, "GET", "/admin/support");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w), *core::ParseJSON(R"({"active":false,"username":"tolvane-support",
      "address":"http://plant.local:8080"})"));

  // A number outside the offered choices, zero and a missing field all get the same answer, so no
  // default length is assumed.
  for (const char* bad : {R"({"hours":48})", R"({"hours":0})", "{}"}) {
    w = call(admin, "POST", "/admin/support", bad);
    EXPECT_EQ(w.Status(), 422) << bad;
    EXPECT_EQ(field(w), "hours");
    EXPECT_EQ(message(w), "Choose 2 hours, 24 hours or 7 days");
  }

  w = call(admin, "POST", "/admin/support", R"({"hours":2})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = body(w);
  const std::string first(v.at("password").as_string());
  EXPECT_EQ(first.size(), 16u);
  const auto& s = v.at("support");
  EXPECT_EQ(s.at("username"), "tolvane-support");
  EXPECT_EQ(s.at("active"), true);
  // An exact comparison works because the test clock moves only when it is advanced, so the grant
  // and this line read the same time.
  EXPECT_EQ(std::string(s.at("until").as_string()), core::FormatTime(clock.Now() + 2h));
  EXPECT_EQ(auditCount("support_access_allowed",
                       "details->>'hours' = '2' AND entity = 'user' AND username = 'root'"),
            1);

  // From outside without two-step sign-in; an administrator could not.
  testing::Browser engineer;
  ASSERT_EQ(
      call(engineer, "POST", "/auth/login", login(kSupportUsername, first), relayed()).Status(),
      200);
  EXPECT_EQ(call(engineer, "GET", "/auth/me").Status(), 200);
  testing::Browser support2;
  // A second session of the same account, this one local. It is signed in properly and is still
  // refused both changes of support access below.
  w = call(support2, "POST", "/auth/login", login(kSupportUsername, first));
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(call(support2, "POST", "/admin/support", R"({"hours":2})").Status(), 403);
  EXPECT_EQ(message(call(support2, "DELETE", "/admin/support")),
            "Only the plant's own administrators can change support access.");

  // A shorter second grant: a new password, the old one and its sessions gone.
  clock.Advance(10s);
  w = call(admin, "POST", "/admin/support", R"({"hours":2})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const std::string second(body(w).at("password").as_string());
  EXPECT_NE(second, first);
  EXPECT_EQ(std::string(body(w).at("support").at("until").as_string()),
            core::FormatTime(clock.Now() + 2h));
  // The new grant ends the sessions of the old one at once, so the engineer's cookie no longer
  // counts.
  EXPECT_EQ(call(engineer, "GET", "/auth/me").Status(), 401);
  const int64_t id = idOf(kSupportUsername);
  // One entry for two open sessions, because the cut-off works on the user and not on each
  // session. The first grant adds none.
  EXPECT_EQ(closedIDs, std::vector<int64_t>{id});
  EXPECT_EQ(releasedIDs, std::vector<int64_t>{id});
  testing::Browser again;
  // The old password fails as an ordinary wrong one, and the new one works straight away from the
  // same browser.
  EXPECT_EQ(call(again, "POST", "/auth/login", login(kSupportUsername, first)).Status(), 401);
  EXPECT_EQ(call(again, "POST", "/auth/login", login(kSupportUsername, second)).Status(), 200);
  // Still lists as an account, never as one of the plant's administrators.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM users WHERE username = 'tolvane-support'"), 1);
}

TEST_F(RemoteSite, EndingSupportRefusesItsSignInAndKeepsAnEarlierEnd) {
  // Ending access that was never granted succeeds without doing anything, and so leaves no audit
  // entry.
  EXPECT_EQ(call(admin, "DELETE", "/admin/support").Status(), 204);
  EXPECT_EQ(auditCount("support_access_ended"), 0);
  const std::string pw = grant(24);
  Response w = call(admin, "DELETE", "/admin/support");
  EXPECT_EQ(w.Status(), 204) << w.Body();
  EXPECT_EQ(auditCount("support_access_ended"), 1);
  const int64_t id = idOf(kSupportUsername);
  EXPECT_EQ(closedIDs, std::vector<int64_t>{id});
  clock.Advance(1s);
  testing::Browser b;
  // The password is the right one, so the refusal comes from the ended access, and its code tells
  // this apart from a wrong password.
  w = call(b, "POST", "/auth/login", login(kSupportUsername, pw));
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(code(w), "ACCESS_ENDED");
  // Read as text in UTC down to the second, so that the two readings can be compared whatever the
  // time zone of the database session.
  const auto ended = scalar<std::string>(
      "SELECT to_char(access_until AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM users "
      "WHERE id = $1",
      {id});
  // The clock moves a full second before the repeat. An end written anew would then differ in the
  // text compared below, and an equal text shows that the first end was kept.
  clock.Advance(1s);
  EXPECT_EQ(call(admin, "DELETE", "/admin/support").Status(), 204);
  EXPECT_EQ(scalar<std::string>("SELECT to_char(access_until AT TIME ZONE 'UTC', "
                                "'YYYY-MM-DD HH24:MI:SS') FROM users WHERE id = $1",
                                {id}),
            ended);
  EXPECT_EQ(body(call(admin, "GET", "/admin/support")).at("active"), false);
}

TEST_F(RemoteSite, AnOrdinaryAccountOfTheNameIsNotTakenOver) {
  // The name differs from the fixed one only in case and still counts as taken.
  makeUser("Tolvane-Support", "correct horse battery", "user");
  Response w = call(admin, "POST", "/admin/support", R"({"hours":2})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "hours");
  EXPECT_EQ(message(w),
            "An account named tolvane-support already exists. Rename or delete it under Users "
            "first.");
  // The refusal leaves the existing account's role alone.
  EXPECT_EQ(scalar<std::string>("SELECT role FROM users WHERE username = 'Tolvane-Support'"),
            "user");
}

TEST_F(RemoteSite, AccessEndsByItselfASecondAfterItsEndWithoutAnAuditEntry) {
  grant(2);
  const int64_t id = idOf(kSupportUsername);
  // Counted after the grant, whose own entry is therefore included. Any later difference would
  // come from the end of the access.
  const int64_t audits = scalar<int64_t>("SELECT count(*) FROM audit_log");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // This reaches the end of the access exactly. The timer is set for one second later, so nothing
  // may be cut off yet.
  clock.Advance(2h);
  {
    // The hooks can run on the timer thread, so the list is read under their mutex.
    std::lock_guard lk(hookMu);
    EXPECT_TRUE(closedIDs.empty());
  }
  clock.Advance(1s);
  ASSERT_TRUE(waitClosed(1));
  EXPECT_EQ(closedIDs, std::vector<int64_t>{id});
  EXPECT_EQ(releasedIDs, std::vector<int64_t>{id});
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log"), audits);
}

// Without the database the access still ends at its time: the timer cannot read the
// account and cuts it off as it was granted (an extension would have replaced the timer).
TEST_F(RemoteSite, AccessEndsByItselfAlsoWhileTheDatabaseDoesNotAnswer) {
  grant(2);
  // Looked up while the pool is still open, since no query can be made after it is closed.
  const int64_t id = idOf(kSupportUsername);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Closed only once the timer is asleep, so the grant is complete and only the timer's own work
  // meets the closed pool.
  pool().Close();
  clock.Advance(2h + 1s);
  ASSERT_TRUE(waitClosed(1));
  EXPECT_EQ(closedIDs, std::vector<int64_t>{id});
  EXPECT_EQ(releasedIDs, std::vector<int64_t>{id});
}

TEST_F(RemoteSite, AnExtensionOutlivesTheEarlierGrantsEnd) {
  grant(2);
  // Makes sure the first timer is really waiting when the second grant replaces it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  grant(24);
  // The second grant cuts off the old sessions itself and may record a close. The check below
  // therefore compares with this count and not with zero.
  const size_t afterRegrant = closedIDs.size();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // This is the moment the first timer would have fired. Both grants were made at the same clock
  // time, so the second still has 21 h 59 min 59 s to run before its end.
  clock.Advance(2h + 1s);
  // The 24-hour timer is still waiting, and nothing was cut off at the old end.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(closedIDs.size(), afterRegrant);
  EXPECT_TRUE(scalar<bool>("SELECT access_until > $1 FROM users WHERE username = $2",
                           {clock.Now(), kSupportUsername}));
}

class PublicSite : public RemoteSite {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which copies it into the routes' dependencies.
    publicURL = "https://line-2.relay.example";
    RemoteSite::SetUp();
  }
};

TEST_F(PublicSite, ThePublicAddressWinsOverTheLocalLink) {
  // The linkBase hook would give the local address, as the first support test shows for a site
  // without a public one.
  EXPECT_EQ(body(call(admin, "GET", "/admin/support")).at("address"),
            "https://line-2.relay.example");
}

// The routes over a real tunnel client connected to the fake relay.
class TunnelSite : public RemoteSite {
 protected:
  remote::FakeRelay relay;
  remote::Client client;
  core::CancelFunc stop;
  std::thread loop;

  void SetUp() override {
    // The routes keep only a pointer, so the client can be filled in below, as long as this is
    // done before its thread starts.
    remote = &client;
    RemoteSite::SetUp();
    // After a failed base SetUp no thread is started. TearDown allows for this by checking both
    // stop and loop.
    if (HasFatalFailure()) return;
    client.Relay = relay.Address();
    client.Site = "line-2";
    client.Key = "k3y-0123456789abcdef0123456789abcdef";
    // Requests arriving through the tunnel are served by the same router as local ones.
    client.Handler = root;
    auto [c, cancel] = core::WithCancel(core::Context::Background());
    stop = cancel;
    // The context is copied into the thread's closure because the local c ends with SetUp.
    loop = std::thread([this, c = c] { client.Run(c); });
  }
  void TearDown() override {
    // Stop and join come before the base TearDown, since the client's thread serves requests on
    // the routes and the server that are taken down there.
    if (stop) stop();
    if (loop.joinable()) loop.join();
    RemoteSite::TearDown();
  }
};

// The answer arrives through the tunnel it switches off; the tunnel goes a second later.
TEST_F(TunnelSite, SwitchingOffThroughTheRelayDropsTheTunnelAfterTheAnswer) {
  // The request below needs a standing tunnel, so the test stops here if none comes up.
  ASSERT_TRUE(relay.WaitTunnel(true));
  const std::string put = R"({"on":false})";
  // The request is written out by hand because it enters at the relay's side. It carries the
  // administrator's cookie, and its length is taken from the body: 12 bytes for {"on":false}.
  const std::string raw =
      "PUT /api/v1/admin/remote-access HTTP/1.1\r\nHost: line-2.relay\r\nConnection: close\r\n"
      "X-Relay-Client-Ip: 203.0.113.7\r\nX-Relay-Proto: https\r\nX-Relay-Site: line-2\r\n"
      "X-Requested-With: test\r\nContent-Type: application/json\r\nCookie: " +
      admin.CookieHeader() + "\r\nContent-Length: " + std::to_string(put.size()) + "\r\n\r\n" + put;
  const std::string answer = relay.Request(raw);
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"viaRelay\":true"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"paused\":true"), std::string::npos) << answer;
  // The answer says paused, but the client itself is not paused until the timer fires, and the
  // tunnel still stands.
  EXPECT_FALSE(client.Status().Paused);
  EXPECT_TRUE(relay.WaitTunnel(true));
  // As the timer thread is known to be asleep, advancing by its full delay is enough to fire it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  // Waiting for the relay to lose the tunnel also orders the checks below, which read the client's
  // status after the switch.
  EXPECT_TRUE(relay.WaitTunnel(false));
  EXPECT_TRUE(client.Status().Paused);
  EXPECT_FALSE(client.Status().Connected);
}

}  // namespace
}  // namespace kel::api
