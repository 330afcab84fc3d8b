// The whole server over a database that hangs: its PostgreSQL behind a relay frozen for
// 20 s. Screen writes, /health, signed-in calls and a reloaded panel each answer within
// their own bounds meanwhile, and after the thaw every write is audited exactly once.
// The panel's session was verified on this process by its live channel only.
#include <gtest/gtest.h>

#include <thread>

#include "internal/api/channel_testing.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/app/apppeer_test.hpp"
#include "internal/app/rundb_test.hpp"
#include "internal/pgtest/relay.hpp"
#include "internal/writesvc/testing.hpp"

namespace kel::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kFreeze = 20s;

class HangRun : public testing::RunDB {
 protected:
  void SetUp() override {
    RunDB::SetUp();
    if (!HasFatalFailure()) behindRelay();
  }
  int64_t addValve() {
    addSimulated();
    int64_t id = 0;
    EXPECT_FALSE(
        st_->Pool().QueryRow(ctx, "SELECT id FROM tags WHERE name = 'inlet_valve'").Scan(id));
    return id;
  }
  int64_t auditsOf(const std::string& rid) {
    int64_t n = -1;
    EXPECT_FALSE(
        st_->Pool()
            .QueryRow(ctx, "SELECT count(*) FROM audit_log WHERE details->>'rid' = $1", {rid})
            .Scan(n));
    return n;
  }
};

// Sends a screen write and reads until its result; the result frame.
std::string writeValve(api::chantest::WsTestClient& ws, int64_t tag, const std::string& rid) {
  ws.Send(
      R"({"v":1,"t":"write","rid":")" + rid +
      R"(","pageId":"p1","componentId":"valveSet","actionId":"a1","op":"set","value":false,"tagId":)" +
      std::to_string(tag) + "}");
  for (;;) {
    boost::beast::error_code ec;
    std::optional<std::string> m = ws.Read(ec, 15s);
    if (!m) return "no answer: " + ec.message();
    if (m->find(R"("t":"write.result")") != std::string::npos && m->find(rid) != std::string::npos)
      return *m;
  }
}

template <class F>
core::Duration timed(F fn) {
  const auto start = Clock::now();
  fn();
  return Clock::now() - start;
}

TEST_F(HangRun, ControlHealthAndPanelsAnswerWhileTheDatabaseHangs) {
  const int64_t valve = addValve();
  writesvc::testing::FakeAccess access;
  access.levels["p1"] = writesvc::kLevelOperate;
  writesvc::AllowedWrite set;
  set.PageID = "p1";
  set.ComponentID = "valveSet";
  set.ActionID = "a1";
  set.TagID = valve;
  set.Op = "set";
  set.Constraints.Value = writesvc::Any(false);
  access.Allow(set);

  std::unique_ptr<Running> run = runApp([&](App& a) { AppTestPeer::UseWriteAccess(a, &access); });
  ASSERT_TRUE(run);
  const std::string addr = run->addr;

  const std::string cookie = setUpAdmin(addr);
  ASSERT_FALSE(cookie.empty());
  auto get = [&](const std::string& path, bool signedIn) {
    api::testing::RequestSpec::HeaderList h = {{"X-Requested-With", "test"}};
    if (signedIn) h.emplace_back("Cookie", cookie);
    return api::testing::Fetch(addr, {"GET", path, h, ""});
  };
  // No /auth/me on this process before the outage: the live channel alone verified it.
  api::chantest::WsTestClient ws;
  ASSERT_FALSE(ws.Connect(addr, "/ws", cookie));
  // Once the simulated machine is online.
  std::string before;
  for (int i = 0; i < 100; ++i) {
    before = writeValve(ws, valve, "before" + std::to_string(i));
    if (before.find(R"("ok":true)") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(before.find(R"("ok":true)"), std::string::npos) << before;

  relay->Freeze();
  const auto frozeAt = Clock::now();
  std::string answer;
  // A write: its audit waits at most 5 s, then goes to the queue on disk.
  core::Duration took = timed([&] { answer = writeValve(ws, valve, "first"); });
  EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer;
  EXPECT_LT(took, 7s);
  // Health, open and signed in: the probe's 2 s and a margin.
  for (bool signedIn : {false, true}) {
    Result<api::testing::ClientResponse> h = Err::New("not sent");
    took = timed([&] { h = get("/api/v1/health", signedIn); });
    ASSERT_TRUE(h) << h.err().Text();
    EXPECT_EQ(h->status, 200);
    EXPECT_NE(h->body.find(R"("database":"error")"), std::string::npos) << h->body;
    EXPECT_LT(took, 3s) << (signedIn ? "signed in" : "open");
  }
  // A signed-in call that needs the database fails fast and clearly.
  Result<api::testing::ClientResponse> nav = Err::New("not sent");
  took = timed([&] { nav = get("/api/v1/app/navigation", true); });
  ASSERT_TRUE(nav) << nav.err().Text();
  EXPECT_EQ(nav->status, 503);
  EXPECT_NE(nav->body.find("DATABASE_UNAVAILABLE"), std::string::npos) << nav->body;
  EXPECT_LT(took, 3s);
  // A reloaded panel: who is signed in, then a new live channel with its values, all
  // within 3 s.
  api::chantest::WsTestClient reloaded;
  std::optional<std::string> snap;
  took = timed([&] {
    Result<api::testing::ClientResponse> me = get("/api/v1/auth/me", true);
    ASSERT_TRUE(me) << me.err().Text();
    ASSERT_EQ(me->status, 200) << me->body;
    EXPECT_NE(me->body.find(R"("username":"admin")"), std::string::npos) << me->body;
    ASSERT_FALSE(reloaded.Connect(addr, "/ws", cookie));
    reloaded.Send(R"({"v":1,"t":"sub","ids":[)" + std::to_string(valve) + "]}");
    boost::beast::error_code ec;
    snap = reloaded.Read(ec, 3s);
    ASSERT_TRUE(snap) << ec.message();
  });
  if (HasFatalFailure()) return;
  EXPECT_LT(took, 3s);
  EXPECT_NE(snap->find(R"("t":"snap")"), std::string::npos) << *snap;
  EXPECT_NE(snap->find("[" + std::to_string(valve) + ","), std::string::npos)
      << "the valve's value: " << *snap;
  // While entries wait on disk, the next write's audit goes behind them at once.
  took = timed([&] { answer = writeValve(reloaded, valve, "second"); });
  EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer;
  EXPECT_LT(took, 2s);

  std::this_thread::sleep_until(frozeAt + kFreeze);
  relay->Thaw();
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline && (auditsOf("first") < 1 || auditsOf("second") < 1))
    std::this_thread::sleep_for(200ms);
  for (const char* rid : {"first", "second"})
    EXPECT_EQ(auditsOf(rid), 1) << rid << " is audited once";
  auto v = store::VerifyAudit(ctx, st_->Pool());
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_TRUE(v->OK) << v->Message;
}

}  // namespace
}  // namespace kel::app
