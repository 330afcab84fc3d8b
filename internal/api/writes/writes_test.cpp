/*
 * Drives the test-write route and the remote-control gate and compares their exact answers. The
 * route is reached through a whole server with in-memory sessions, once without a write service
 * and once with a real one, so sign-in and role checks take part. The gate is called directly over
 * accounts and settings stored in PostgreSQL. Both tests change shared state as they go, a service
 * switch in one and stored settings in the other, so their checks depend on the order they run in.
 */
#include "internal/api/writes/writes.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>

#include "internal/api/api.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"
#include "internal/store/totp.hpp"
#include "internal/store/users.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;
using testing::MemorySessions;
using testing::RequestSpec;

// A server over in-memory sessions with the write routes over svc (none: no service).
struct Site {
  // Declared first because tokens and sessions are built from it; token and session expiry are
  // then set from the same clock.
  core::ManualClock clock;
  auth::Tokens tokens{"test-secret", clock};
  MemorySessions sessions{clock};
  std::unique_ptr<Server> srv;
  std::unique_ptr<WriteRoutes> routes;
  Handler root;
  int64_t nextUser = 1;

  explicit Site(writesvc::Service* svc) {
    ServerDeps d;
    d.tokens = &tokens;
    d.sessions = &sessions;
    d.clock = &clock;
    d.limits = {1e6, 1e6};
    srv = NewServer(std::move(d));
    routes = std::make_unique<WriteRoutes>(svc);
    RouteSet set;
    routes->Register(set);
    Handler inner = srv->Routes(nullptr, set.Hooks());
    // Requests the remote-access tunnel would have marked carry X-Test-Relay here.
    root = [inner](Response& w, Request& r) {
      // The mark goes into the request's context before the inner handler runs, so the route sees
      // it when it builds the write principal.
      if (r.header.Has("X-Test-Relay")) r.ctx = WithViaRelay(r.ctx);
      inner(w, r);
    };
  }

  // Stores a user and a session and returns the cookie that names them. The cookie is good only
  // for this Site, since the session lives in its own store.
  std::string signIn(std::string role) {
    User u;
    u.ID = nextUser++;
    u.Username = "u" + std::to_string(u.ID);
    u.Role = std::move(role);
    sessions.PutUser(u);
    // One letter per user keeps session ids apart: user 1 gets 48 times 'b', user 2 48 times 'c'.
    std::string sid(48, static_cast<char>('a' + u.ID));
    core::WallTime now = clock.Now();
    sessions.PutSession({sid, u.ID, now, now, now + 12h});
    return "tolvane_session=" + *tokens.Issue(sid, u.ID, now + 12h);
  }
  Response post(std::string body, std::string cookie, bool relay = false) {
    RequestSpec s{"POST", "/api/v1/admin/test-write"};
    s.headers = {{"X-Requested-With", "test"}, {"Content-Type", "application/json"}};
    s.headers.push_back({"Cookie", cookie});
    if (relay) s.headers.push_back({"X-Test-Relay", "1"});
    s.body = std::move(body);
    return testing::Serve(root, s);
  }
};

// A body that is not a JSON object throws, which fails the test.
boost::json::object json(const Response& w) { return boost::json::parse(w.Body()).as_object(); }

TEST(TestWriteRoute, ConfirmationThenTheService) {
  for (const RouteSpec& r : RouteList())
    if (r.handler == "testWrite") {
      RouteSet set;
      // The handler keeps a pointer to this temporary, which is gone after the statement. The set
      // is therefore only asked whether the route is ready, and the handler is not called.
      WriteRoutes(nullptr).Register(set);
      EXPECT_TRUE(set.Ready(r));
    }

  // Without a service, the unconfirmed request still gets 409 and only the confirmed one 503, so
  // confirmation is checked first.
  Site none(nullptr);
  std::string admin = none.signIn("admin");
  Response noConfirm = none.post(R"({"tagId":5,"value":1,"confirm":false})", admin);
  EXPECT_EQ(noConfirm.Status(), 409);
  EXPECT_EQ(json(noConfirm).at("error").at("message").as_string(),
            "Confirm the test write: it changes the machine.");
  EXPECT_EQ(json(noConfirm).at("error").at("field").as_string(), "confirm");
  Response starting = none.post(R"({"tagId":5,"value":1,"confirm":true})", admin);
  EXPECT_EQ(starting.Status(), 503);
  EXPECT_EQ(json(starting).at("error").at("message").as_string(), "Control is not available yet.");

  writesvc::Deps d;
  d.Config.Enabled = true;
  std::unique_ptr<writesvc::Service> svc = writesvc::New(std::move(d));
  // Borrows svc, which is declared earlier and so outlives it. A new administrator must sign in
  // because the cookie from the other site has no session here.
  Site s(svc.get());
  admin = s.signIn("admin");
  EXPECT_EQ(s.post(R"({"tagId":"5","confirm":true})", admin).Status(), 400);
  EXPECT_EQ(s.post(R"({"tagId":5,"confirm":true})", s.signIn("supervisor")).Status(), 403)
      << "administrators only";

  // The cases run in order on one service, and "writes off" is last because its setup stays in
  // force. All three send the same unknown tag 5, yet the last two answer 403 rather than 404:
  // those refusals come before the tag lookup.
  struct Case {
    std::string name;
    bool relay;
    std::function<void()> setup;
    int status;
    std::string body;
  } cases[] = {
      {"unknown tag", false, [] {}, 404,
       R"({"rid":"test-write","ok":false,"code":"NOT_FOUND","message":"Tag not found.",)"
       R"("latencyMs":0})"},
      {"relay without a gate", true, [] {}, 403,
       R"({"rid":"test-write","ok":false,"code":"FORBIDDEN","message":"Controlling machines )"
       R"(from outside the plant is off. You can view; a plant administrator can allow control )"
       "(Users \u2192 Remote access).\",\"latencyMs\":0}"},
      {"writes off", false, [&] { svc->SetEnabled(false); }, 403,
       R"({"rid":"test-write","ok":false,"code":"WRITES_DISABLED","message":"Control is )"
       R"(disabled by the administrator.","latencyMs":0})"},
  };
  for (const Case& c : cases) {
    c.setup();
    Response w = s.post(R"({"tagId":5,"value":{"a":[1,2]},"confirm":true})", admin, c.relay);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    // The latency is measured in real time: only its place and form are compared.
    std::string body = w.Body();
    const std::string key = "\"latencyMs\":";
    // For example, "latencyMs":37} becomes "latencyMs":0}. If no digit follows the key, the body
    // stays as it is and the comparison fails.
    if (size_t at = body.find(key); at != std::string::npos) {
      const size_t from = at + key.size();
      size_t to = from;
      while (to < body.size() && body[to] >= '0' && body[to] <= '9') ++to;
      if (to > from) body.replace(from, to - from, "0");
    }
    EXPECT_EQ(body, c.body + "\n") << c.name << ": the result itself, not the envelope";
  }
}

// --- Against the run's PostgreSQL -------------------------------------------------

class RemoteGateDB : public pgtest::DBTest {
 protected:
  // With twoStep, the secret is first stored as pending, then read back, because turning it on
  // takes the stored form from that read. The box must use the same secret as the gate's box, or
  // the gate could not open the record.
  int64_t user(std::string name, std::string role, bool twoStep) {
    store::UserInput in;
    in.Username = name;
    in.Role = role;
    in.PasswordHash = "x";
    kel::Result<store::User> u = store::CreateUser(ctx, pool(), in);
    EXPECT_TRUE(u) << u.err().Text();
    if (twoStep) {
      store::TOTPBox box("server-secret");
      EXPECT_FALSE(store::SetTOTPPending(ctx, pool(), box, u->ID, "JBSWY3DPEHPK3PXP"));
      kel::Result<store::TOTPState> st = store::GetTOTP(ctx, pool(), box, u->ID);
      EXPECT_TRUE(st);
      EXPECT_FALSE(store::EnableTOTP(ctx, pool(), u->ID, 1, st->Stored));
    }
    return u->ID;
  }
  // The value is raw JSON text, so a string setting carries its own quotes inside the argument.
  void set(std::string key, std::string json) {
    ASSERT_FALSE(store::PutSetting(ctx, pool(), key, json));
  }
};

TEST_F(RemoteGateDB, SettingsThenTwoStep) {
  const store::TOTPBox box("server-secret");
  auto gate = RemoteWriteGate(pool(), box);
  // None of the three has the Admin flag, so the role alone decides, and all are marked remote.
  // The two supervisors differ only in two-step sign-in.
  writesvc::User plain{user("ulla", "user", false), "ulla", false, "user", false, true};
  writesvc::User sup{user("sam", "supervisor", true), "sam", false, "supervisor", false, true};
  writesvc::User sup1{user("sid", "supervisor", false), "sid", false, "supervisor", false, true};
  const std::string off =
      "Controlling machines from outside the plant is off. You can view; a plant administrator "
      "can allow control (Users \u2192 Remote access).";
  const std::string supervisors =
      "From outside the plant only supervisors and administrators may control machines.";
  const std::string twoStep =
      "To control machines from outside the plant, turn on two-step sign-in first (gear icon "
      "\u2192 Two-step sign-in).";
  // Gives the refusal's message, or "allowed" when the gate returns no error, and checks the code
  // of each refusal on the way.
  auto refusal = [&](const writesvc::User& u) {
    kel::Err err = gate(ctx, u);
    if (!err) return std::string("allowed");
    EXPECT_EQ(core::CodeOf(err), "FORBIDDEN");
    return kel::As<core::Error>(err)->Message;
  };
  EXPECT_EQ(refusal(sup), off) << "no setting";
  set("remote_control", R"("everyone")");
  EXPECT_EQ(refusal(sup), off) << "any other text";
  set("remote_control", R"("ALL")");
  EXPECT_EQ(refusal(sup), off) << "only the exact word";
  set("remote_control", R"("supervisors")");
  // This user lacks both the role and two-step sign-in; the message shows that the role is checked
  // first.
  EXPECT_EQ(refusal(plain), supervisors);
  EXPECT_EQ(refusal(sup), "allowed");
  EXPECT_EQ(refusal(sup1), twoStep);
  set("remote_control", R"("all")");
  // With "all" the role no longer matters, so the same user now gets as far as the two-step check.
  EXPECT_EQ(refusal(plain), twoStep);
  // A secret this server's key cannot open counts as no two-step sign-in.
  const store::TOTPBox otherKey("another-server-secret");
  auto elsewhere = RemoteWriteGate(pool(), otherKey);
  // This supervisor passed with the first box; only the key differs now.
  kel::Err unreadable = elsewhere(ctx, sup);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(kel::As<core::Error>(unreadable)->Message, twoStep);
  set("remote_admin_password_only", "true");
  // The mode is still "all", so password-only control lets in a user without two-step sign-in.
  EXPECT_EQ(refusal(plain), "allowed");
  set("remote_admin_password_only", R"("true")");
  EXPECT_EQ(refusal(plain), twoStep) << "only the JSON value true";
}

}  // namespace
}  // namespace kel::api
