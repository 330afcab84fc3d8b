// The live channel through real sockets on 127.0.0.1 with Beast's WebSocket client:
// message refusals, limits, subscriptions under the access view, value frames, pushes,
// write commands, the ends of connections and a client that stops reading.
#include "internal/api/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "internal/api/channel_testing.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/core/correlation.hpp"
#include "internal/store/errors.hpp"

namespace kel::api {
namespace {

using chantest::Site;
using chantest::WsTestClient;
namespace json = boost::json;
namespace beast = chantest::beast;
using namespace std::chrono_literals;

// The operator (user 2) may see tags 2 and 4; administrators everything.
class TwoTags final : public TagAccess {
 public:
  std::shared_ptr<const TagSet> AllowedTags(const WritePrincipal& u) override {
    if (u.Admin) return nullptr;
    return std::make_shared<const TagSet>(TagSet{2, 4});
  }
};

// A write service whose writes wait at a gate until the test opens it.
class FakeWrites final : public WriteService {
 public:
  WriteResult Execute(const core::Context& ctx, const WritePrincipal& u,
                      const WriteRequest& req) override {
    wait();
    {
      std::lock_guard lk(mu);
      correlations.push_back(core::CorrelationID(ctx));
      users.push_back(u.Username);
    }
    if (req.tagId == 99) return {req.rid, false, "WRITE_NOT_ALLOWED", "Not on this page.", {}, 0};
    return {req.rid, true, "", "", decode::Value(42.5), 3};
  }
  WritePreparation Prepare(const core::Context&, const WritePrincipal&,
                           const WriteRequest& req) override {
    wait();
    WritePreparation p;
    p.rid = req.rid;
    p.ok = true;
    p.confirmToken = "tok";
    p.tag = "t2";
    p.current = decode::Value(int64_t{1});
    p.next = decode::Value(int64_t{2});
    return p;
  }
  HoldState Press(const core::Context&, std::string_view connID, const WritePrincipal&,
                  const PressRequest& req) override {
    std::lock_guard lk(mu);
    pressedOn = std::string(connID);
    return {req.holdId, "held", "", ""};
  }
  HoldState Release(const core::Context&, std::string_view holdID, const WritePrincipal&) override {
    return {std::string(holdID), "released", "", ""};
  }
  HoldState Heartbeat(const WritePrincipal&, std::string_view holdID) override {
    return {std::string(holdID), "held", "", ""};
  }
  void ReleaseConn(const core::Context&, std::string_view connID) override {
    std::lock_guard lk(mu);
    releasedConns.push_back(std::string(connID));
    cv.notify_all();
  }
  std::vector<ReleaseFailure> ReleaseFailures() override {
    std::lock_guard lk(mu);
    return failures;
  }

  void open() {
    std::lock_guard lk(mu);
    gateOpen = true;
    cv.notify_all();
  }
  bool waitWaiting(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return waiting >= n; });
  }
  bool waitReleased(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return releasedConns.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool gateOpen = true;
  int waiting = 0;
  std::vector<std::string> correlations, users, releasedConns;
  std::string pressedOn;
  std::vector<ReleaseFailure> failures;

 private:
  void wait() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return gateOpen; });
    --waiting;
  }
};

std::vector<std::string> keysOf(const json::value& v) {
  std::vector<std::string> keys;
  if (const json::object* o = v.if_object())
    for (const auto& kv : *o) keys.emplace_back(kv.key());
  return keys;
}

std::string str(const json::value& v, std::string_view key) {
  const json::value* f = v.as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

bool isHex8(const std::string& s) {
  return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Sends ping and expects pong as the very next frame.
void expectPong(WsTestClient& c) {
  c.Send(R"({"v":1,"t":"ping"})");
  EXPECT_EQ(c.Read(), R"({"t":"pong","v":1})");
}

TEST(LiveChannel, RefusesBadMessagesAndStaysOpen) {
  Site s;
  auto c = s.connect(s.userCookie);
  const std::string bad = R"(Messages must be JSON with "v":1)";
  struct Case {
    std::string in;
    std::string message;
  } cases[] = {
      {"hello", bad},
      {R"({"t":"ping"})", bad},
      {R"({"v":2,"t":"ping"})", bad},
      {R"({"v":"1","t":"ping"})", bad},
      {R"({"v":1.5,"t":"ping"})", bad},
      {R"([1,2])", bad},
      {R"({"v":1,"t":"sub","ids":["a"]})", bad},
      {R"({"v":1,"t":"write","params":{"a":1}})", bad},
      {R"({"v":1,"t":"sub","ids":[1],)", bad},
      {R"({"v":1,"t":"nope"})", "Unknown message type nope"},
      {R"({"v":1})", "Unknown message type "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    c->Send(tc.in);
    json::value v = c->ReadJSON();
    EXPECT_EQ(keysOf(v), (std::vector<std::string>{"code", "correlationId", "message", "t", "v"}));
    EXPECT_EQ(str(v, "t"), "error");
    EXPECT_EQ(str(v, "code"), "BAD_REQUEST");
    EXPECT_EQ(str(v, "message"), tc.message);
    EXPECT_TRUE(isHex8(str(v, "correlationId"))) << str(v, "correlationId");
  }
  // Unknown keys are ignored.
  c->Send(R"({"v":1,"t":"ping","extra":{"deep":[1,2,3]}})");
  EXPECT_EQ(c->Read(), R"({"t":"pong","v":1})");
}

// A client that sends nothing within the read time-out loses its connection without
// a closing handshake; one that pings keeps it.
TEST(LiveChannel, SilentClientIsDropped) {
  HubOptions opts;
  opts.readTimeout = 400ms;
  Site s(nullptr, nullptr, opts);
  auto silent = s.connect(s.userCookie);
  auto pinging = s.connect(s.userCookie);
  for (int i = 0; i < 8; ++i) {
    expectPong(*pinging);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(silent->ReadUntilClosed(), 0);  // no close frame
  expectPong(*pinging);
  EXPECT_TRUE(s.waitClients(1));
}

TEST(LiveChannel, OversizedMessageClosesWith1009) {
  Site s;
  auto c = s.connect(s.userCookie);
  expectPong(*c);
  c->Send(std::string(70000, ' '));
  EXPECT_EQ(c->ReadUntilClosed(), 1009);
  EXPECT_TRUE(s.waitClients(0));
  // 65,536 bytes of JSON are still one message.
  auto d = s.connect(s.userCookie);
  std::string edge = R"({"v":1,"t":"ping","pad":")";
  edge += std::string(65536 - edge.size() - 2, 'x') + "\"}";
  ASSERT_EQ(edge.size(), 65536u);
  d->Send(edge);
  EXPECT_EQ(d->Read(), R"({"t":"pong","v":1})");
}

TEST(LiveChannel, SubscriptionsFollowTheAccessView) {
  TwoTags access;
  Site s(&access);
  s.update({{1, 10.0}, {2, int64_t{20}}, {3, 30.0}, {4, true}, {5, 50.0}});
  std::vector<int64_t> many;
  for (int64_t id = 10; id < 6010; ++id) many.push_back(id);
  many[4998] = 2;  // within the first 5000
  many[5500] = 4;  // beyond them: not counted, not sent
  auto idsJSON = [](const std::vector<int64_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    return out + "]";
  };
  struct Case {
    std::string name;
    bool admin;
    std::vector<int64_t> ids;
    std::string snap;
  } cases[] = {
      {"all forbidden", false, {5, 6, 7}, R"({"denied":3,"t":"snap","v":1,"vals":[]})"},
      {"some allowed, sorted",
       false,
       {4, 3, 2},
       R"({"denied":1,"t":"snap","v":1,"vals":[[2,20,0,1700000000002],[4,true,0,1700000000004]]})"},
      {"administrator",
       true,
       {3, 1},
       R"({"t":"snap","v":1,"vals":[[1,10,0,1700000000001],[3,30,0,1700000000003]]})"},
      {"nothing asked", false, {}, R"({"t":"snap","v":1,"vals":[]})"},
      {"first 5000 ids", false, many,
       R"({"denied":4999,"t":"snap","v":1,"vals":[[2,20,0,1700000000002]]})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = s.connect(tc.admin ? s.adminCookie : s.userCookie);
    c->Send(R"({"v":1,"t":"sub","ids":)" + idsJSON(tc.ids) + "}");
    EXPECT_EQ(c->Read(), tc.snap);
    // A later change of pages (and so of the access view) answers the same snap again.
    s.api->PagesChanged(core::Context());
    EXPECT_EQ(c->Read(), tc.snap);
  }

  // A user who may see none of the tags gets no values at all afterwards, while a
  // client allowed to see them gets the change.
  auto denied = s.connect(s.userCookie);
  denied->Send(R"({"v":1,"t":"sub","ids":[5,6,7]})");
  EXPECT_EQ(denied->Read(), R"({"denied":3,"t":"snap","v":1,"vals":[]})");
  auto admin = s.connect(s.adminCookie);
  admin->Send(R"({"v":1,"t":"sub","ids":[5]})");
  EXPECT_EQ(admin->Read(), R"({"t":"snap","v":1,"vals":[[5,50,0,1700000000005]]})");
  s.clock.Advance(1s);
  s.update({{5, 51.0}, {6, 61.0}, {7, 71.0}});
  EXPECT_EQ(admin->Read(), R"({"t":"chg","v":1,"vals":[[5,51,0,1700000000005]]})");
  expectPong(*denied);
  beast::error_code ec;
  EXPECT_FALSE(denied->Read(ec, 300ms)) << "a value reached a client that may not see it";
}

TEST(LiveChannel, ValueFramesCarryQualityAndSurviveNonFiniteValues) {
  Site s;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  s.update({{1, 2.5}, {2, nan}});
  auto c = s.connect(s.userCookie);
  c->Send(R"({"v":1,"t":"sub","ids":[2,1,3,4,5]})");
  EXPECT_EQ(c->Read(),
            R"({"t":"snap","v":1,"vals":[[1,2.5,0,1700000000001],[2,null,1,1700000000002]]})");
  s.clock.Advance(1s);

  // The first "chg" goes at once; the next waits for the rest of 100 ms.
  s.update({{3, std::string("txt")}, {4, true}, {5, -inf}}, live::kStale);
  EXPECT_EQ(c->Read(), R"({"t":"chg","v":1,"vals":[[3,"txt",2,1700000000003],)"
                       R"([4,true,2,1700000000004],[5,null,1,1700000000005]]})");
  s.update({{1, decode::Value()}}, "bad");
  expectPong(*c);
  // Advanced only once the sender sleeps out its interval: a sender that read the time
  // before the advance would sleep the whole interval from after it.
  ASSERT_TRUE(s.clock.WaitForWakeupWithin(100ms));
  s.clock.Advance(100ms);
  EXPECT_EQ(c->Read(), R"({"t":"chg","v":1,"vals":[[1,null,1,1700000000001]]})");
}

TEST(LiveChannel, PushesReachEveryClientAndBannersTheirWatchers) {
  TwoTags access;
  FakeWrites writes;
  writes.failures = {{2, "t2", "Release of t2 failed", {}}, {5, "t5", "Release of t5 failed", {}}};
  Site s(&access, &writes);
  auto watcher = s.connect(s.userCookie);
  watcher->Send(R"({"v":1,"t":"sub","ids":[2,5]})");
  EXPECT_EQ(watcher->Read(), R"({"denied":1,"t":"snap","v":1,"vals":[]})");
  // Release failures follow the snap, for allowed tags only.
  EXPECT_EQ(watcher->Read(),
            R"({"level":"error","t":"banner","tagIds":[2],"text":"Release of t2 failed","v":1})");
  auto other = s.connect(s.adminCookie);
  expectPong(*other);

  s.hub->PagePublished("p_home", 7);
  s.hub->AlarmsChanged();
  s.hub->SettingsChanged();
  s.hub->Banner("warning", "Control is off");
  // A banner names its tags' paths: it reaches only a client that was allowed one of
  // them, never one that only asked (tag 5).
  s.hub->Banner("error", "Hold on t5 failed", {5, 9});
  s.hub->Banner("error", "Hold on t2 failed", {2, 9});
  for (WsTestClient* c : {watcher.get(), other.get()}) {
    EXPECT_EQ(c->Read(), R"({"pageId":"p_home","t":"page.updated","v":1,"version":7})");
    EXPECT_EQ(c->Read(), R"({"t":"alarms","v":1})");
    EXPECT_EQ(c->Read(), R"({"t":"settings.updated","v":1})");
    EXPECT_EQ(c->Read(), R"({"level":"warning","t":"banner","text":"Control is off","v":1})");
  }
  EXPECT_EQ(watcher->Read(),
            R"({"level":"error","t":"banner","tagIds":[2,9],"text":"Hold on t2 failed","v":1})");
  expectPong(*other);
  EXPECT_EQ(s.hub->Clients(), 2u);
}

TEST(LiveChannel, WriteMessagesWithoutWriteServiceAreRefused) {
  Site s;
  auto c = s.connect(s.userCookie);
  c->Send(R"({"v":1,"t":"write","rid":"r1","tagId":2,"value":5})");
  EXPECT_EQ(c->Read(),
            R"({"code":"WRITES_DISABLED","correlationId":"r1","rid":"r1","t":"error","v":1})");
  c->Send(R"({"v":1,"t":"momentary.press","holdId":"h1","tagId":2})");
  json::value v = c->ReadJSON();
  EXPECT_EQ(str(v, "code"), "WRITES_DISABLED");
  EXPECT_TRUE(isHex8(str(v, "correlationId")));
  // No hold can exist without the service.
  c->Send(R"({"v":1,"t":"momentary.heartbeat","holdId":"h1"})");
  EXPECT_EQ(c->Read(),
            R"({"for":"heartbeat","holdId":"h1","state":"released","t":"momentary.state","v":1})");
}

TEST(LiveChannel, WriteCommandsRunBesideTheReader) {
  FakeWrites writes;
  Site s(nullptr, &writes);
  auto c = s.connect(s.userCookie);
  writes.gateOpen = false;
  for (int i = 0; i < 16; ++i)
    c->Send(R"({"v":1,"t":"write","rid":"w)" + std::to_string(i) + R"(","tagId":2,"value":1})");
  ASSERT_TRUE(writes.waitWaiting(16));
  // The seventeenth command is refused under "write.result", whatever its type.
  c->Send(R"({"v":1,"t":"write.prepare","rid":"p1","tagId":2})");
  EXPECT_EQ(
      c->Read(),
      R"({"code":"RATE_LIMITED","correlationId":"p1","message":"Too many commands at once.","ok":false,"rid":"p1","t":"write.result","v":1})");
  // Heartbeats take no slot.
  c->Send(R"({"v":1,"t":"momentary.heartbeat","holdId":"h9"})");
  EXPECT_EQ(c->Read(),
            R"({"for":"heartbeat","holdId":"h9","state":"held","t":"momentary.state","v":1})");
  writes.open();
  std::set<std::string> results;
  for (int i = 0; i < 16; ++i) results.insert(c->Read());
  EXPECT_EQ(results.size(), 16u);
  EXPECT_TRUE(results.contains(
      R"({"latencyMs":3,"ok":true,"readBack":42.5,"rid":"w7","t":"write.result","v":1})"));
  {
    std::lock_guard lk(writes.mu);
    EXPECT_TRUE(std::find(writes.correlations.begin(), writes.correlations.end(), "w7") !=
                writes.correlations.end());
    EXPECT_EQ(writes.users.front(), "anna");
  }

  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"v":1,"t":"write","rid":"r2","tagId":99,"value":"x"})",
       R"({"code":"WRITE_NOT_ALLOWED","correlationId":"r2","latencyMs":0,"message":"Not on this page.","ok":false,"readBack":null,"rid":"r2","t":"write.result","v":1})"},
      {R"({"v":1,"t":"write.prepare","rid":"r3","tagId":2,"value":2})",
       R"({"confirmToken":"tok","current":1,"new":2,"ok":true,"rid":"r3","t":"write.prepared","tag":"t2","v":1})"},
      {R"({"v":1,"t":"momentary.press","holdId":"h1","tagId":2,"params":{"a":"b"}})",
       R"({"for":"press","holdId":"h1","state":"held","t":"momentary.state","v":1})"},
      {R"({"v":1,"t":"momentary.release","holdId":"h1"})",
       R"({"for":"release","holdId":"h1","state":"released","t":"momentary.state","v":1})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    c->Send(tc.in);
    EXPECT_EQ(c->Read(), tc.out);
  }
  // Closing the socket releases what was pressed over it, on that connection's id.
  std::string pressedOn;
  {
    std::lock_guard lk(writes.mu);
    pressedOn = writes.pressedOn;
  }
  EXPECT_EQ(pressedOn.rfind("ws", 0), 0u);
  beast::get_lowest_layer(c->ws).close();
  ASSERT_TRUE(writes.waitReleased(1));
  std::lock_guard lk(writes.mu);
  EXPECT_EQ(writes.releasedConns, std::vector<std::string>{pressedOn});
}

TEST(LiveChannel, ConnectionsEndWithTheirSessions) {
  struct Case {
    std::string name;
    std::function<void(Site&)> act;
    int userCode;  // the close status of the user's first browser; 0: stays open
    std::string reason;
    bool secondEnds;  // the user's second browser ends too
  } cases[] = {
      {"sign-out", [](Site& s) { s.hub->CloseSession(s.userSession); }, 1008, "signed out", false},
      {"account change", [](Site& s) { s.hub->CloseUser(2); }, 1008, "account changed", true},
      {"shut-down", [](Site& s) { s.hub->Shutdown(); }, 1012, "server restarting", true},
      {"session deleted",
       [](Site& s) {
         (void)s.sessions.DeleteSession(core::Context(), s.userSession);
         s.clock.Advance(60s);
       },
       1008, "session ended", false},
      {"role changed",
       [](Site& s) {
         User u = s.sessions.GetUser(2);
         u.Role = "viewer";
         s.sessions.PutUser(u);
         s.clock.Advance(60s);
       },
       1008, "session ended", true},
      {"database down",
       [](Site& s) {
         s.sessions.FailWith(kel::Err::New("connection refused"));
         s.clock.Advance(60s);
       },
       0, "", false},
      // Checked again soon after a re-check the database did not answer, not a minute on.
      {"signed out while the database was down",
       [](Site& s) {
         s.sessions.FailWith(kel::Err::New("connection refused"));
         s.clock.Advance(60s);
         EXPECT_TRUE(s.clock.WaitForSleepers(3));
         s.sessions.FailWith({});
         (void)s.sessions.DeleteSession(core::Context(), s.userSession);
         s.clock.Advance(5s);
       },
       1008, "session ended", false},
      // Whatever the database's state, a session the rule no longer admits ends.
      {"support access runs out while the database is down",
       [](Site& s) {
         User u = s.sessions.GetUser(2);
         u.AccessUntil = s.clock.Now() + 90s;
         s.sessions.PutUser(u);
         s.clock.Advance(60s);  // the re-check reads the access end
         EXPECT_TRUE(s.clock.WaitForSleepers(3));
         s.sessions.FailWith(kel::Err::New("connection refused"));
         s.clock.Advance(30s);  // its end, not the next minute
       },
       1008, "session ended", true},
      {"the session expires while the database is down",
       [](Site& s) {
         Session x = s.sessions.GetSession(s.userSession);
         x.ExpiresAt = s.clock.Now() + 90s;
         s.sessions.PutSession(x);
         s.clock.Advance(60s);
         EXPECT_TRUE(s.clock.WaitForSleepers(3));
         s.sessions.FailWith(kel::Err::New("connection refused"));
         s.clock.Advance(60s);
       },
       1008, "session ended", false},
      {"signed out here while the database is down",
       [](Site& s) {
         s.sessions.FailWith(kel::Err::New("connection refused"));
         Request r =
             testing::MakeRequest({"POST", "/api/v1/auth/logout", {{"Cookie", s.userCookie}}});
         EXPECT_TRUE(s.api->signOut(core::Context(), s.api->sessionUser(r)));
         s.clock.Advance(60s);
       },
       1008, "session ended", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Site s;
    auto first = s.connect(s.userCookie);
    auto second = s.connect(s.user2Cookie);
    auto admin = s.connect(s.adminCookie);
    ASSERT_TRUE(s.waitClients(3));
    ASSERT_TRUE(s.clock.WaitForSleepers(3));  // each connection's re-check waits
    tc.act(s);
    if (tc.userCode) {
      std::string reason;
      EXPECT_EQ(first->ReadUntilClosed(&reason), tc.userCode);
      EXPECT_EQ(reason, tc.reason);
    } else {
      ASSERT_TRUE(s.clock.WaitForSleepers(3));  // the re-checks ran and wait again
      expectPong(*first);
    }
    if (tc.secondEnds) {
      EXPECT_EQ(second->ReadUntilClosed(), tc.userCode);
    } else {
      expectPong(*second);
    }
    if (tc.name != "shut-down") expectPong(*admin);
    s.sessions.FailWith({});
  }
}

TEST(LiveChannel, UpgradeRefusals) {
  struct Case {
    std::string name;
    bool cache;
    bool signedIn;
    std::string origin;
    int status;
  } cases[] = {
      {"same origin", true, true, "http://{host}", 101},
      {"no live cache", false, true, "", 503},
      {"other origin", true, true, "http://evil.example", 403},
      {"not signed in", true, false, "", 401},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Site s(nullptr, nullptr, {}, tc.cache);
    std::string origin = tc.origin;
    if (auto p = origin.find("{host}"); p != std::string::npos) origin.replace(p, 6, s.addr);
    WsTestClient c;
    (void)c.Connect(s.addr, "/ws", tc.signedIn ? s.userCookie : "", origin);
    EXPECT_EQ(c.handshakeStatus, tc.status);
  }
}

// A client that stops reading fills its queue; the broadcaster waits for it at most
// the queue wait and then closes it with 1013, while the other client and the live
// cache carry on.
TEST(LiveChannel, StalledClientNeverHoldsUpTheOthers) {
  Site s;
  auto stalled = s.connect(s.userCookie, 4096);
  auto reader = s.connect(s.adminCookie);
  stalled->Send(R"({"v":1,"t":"sub","ids":[1]})");
  EXPECT_EQ(stalled->Read(), R"({"t":"snap","v":1,"vals":[]})");
  reader->Send(R"({"v":1,"t":"sub","ids":[1]})");
  EXPECT_EQ(reader->Read(), R"({"t":"snap","v":1,"vals":[]})");
  ASSERT_TRUE(s.clock.WaitForSleepers(2));  // the two re-checks

  // The other client reads everything on a thread of its own.
  std::atomic<int> pages{0}, alarms{0}, chg{0};
  std::thread readerThread([&] {
    for (;;) {
      beast::error_code ec;
      std::optional<std::string> m = reader->Read(ec, 20s);
      if (!m) break;
      if (m->find("\"page.updated\"") != std::string::npos) ++pages;
      if (*m == R"({"t":"alarms","v":1})") ++alarms;
      if (m->find("\"chg\"") != std::string::npos) ++chg;
    }
  });

  // Pages of 60 KB each until the broadcast waits for room in the stalled queue.
  const std::string bigID(60000, 'p');
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::thread broadcaster([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      s.hub->PagePublished(bigID, i);
      ++sent;
    }
  });
  ASSERT_TRUE(s.clock.WaitForSleepers(3, 30s)) << "the stalled queue never filled";
  // The queue may fill while the client's socket still takes bytes, which makes room
  // once more; the broadcast stops for good when the socket is full as well.
  int before = sent.load();
  for (int tries = 0; tries < 100; ++tries) {
    std::this_thread::sleep_for(100ms);
    if (sent.load() == before) break;
    before = sent.load();
  }
  EXPECT_EQ(sent.load(), before) << "the broadcast should wait for the stalled client";
  EXPECT_LT(before, 2000) << "every page went out past a client that reads nothing";

  // Meanwhile pushes that never wait, and the live cache, are not held up.
  auto t0 = std::chrono::steady_clock::now();
  s.hub->AlarmsChanged();
  s.clock.Advance(1s);
  for (int i = 0; i < 100; ++i) s.update({{1, double(i)}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  for (int i = 0; i < 500 && (alarms == 0 || chg == 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(alarms, 1);
  EXPECT_GE(chg, 1);

  // 5 s after the queue filled, the stalled client is closed as too slow.
  s.clock.Advance(5s);
  std::string reason;
  EXPECT_EQ(stalled->ReadUntilClosed(&reason), 1013);
  EXPECT_EQ(reason, "too slow");
  EXPECT_TRUE(s.waitClients(1));
  stop = true;
  broadcaster.join();
  // Every page broadcast reached the client that reads.
  for (int i = 0; i < 500 && pages < sent; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pages.load(), sent.load());
  s.hub->Shutdown();
  readerThread.join();
}

}  // namespace
}  // namespace kel::api
