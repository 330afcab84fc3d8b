// Run against the run's PostgreSQL (KEL_TEST_PG) with its listeners and a simulated
// machine on loopback.
#include "internal/app/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "internal/api/channel_testing.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/app/apppeer_test.hpp"
#include "internal/app/heartbeat.hpp"
#include "internal/app/jobs.hpp"
#include "internal/app/listeners.hpp"
#include "internal/app/redundancy.hpp"
#include "internal/app/rundb_test.hpp"
#include "internal/app/testutil_test.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/platform/netx/netx.hpp"
#include "internal/platform/opcua/session.hpp"
#include "internal/sim/server.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/auditanchor.hpp"
#include "internal/store/events.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/store.hpp"
#include "internal/tablelog/manage.hpp"
#include "internal/writesvc/testing.hpp"

namespace kel::app {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using kel::testing::Accepts;
using kel::testing::FreePort;
using kel::testing::HeldPort;

class RunTest : public testing::RunDB {
 protected:
  std::unique_ptr<App> newApp() {
    auto a =
        New(cfg, {"9.8.7", "abcdef1", "2026-01-01T00:00:00Z"}, home.str("logs"), home.str("data"));
    EXPECT_TRUE(a) << a.err().Text();
    return a ? std::move(*a) : nullptr;
  }

  // Runs a on a thread; the future is ready once start-up is complete.
  struct running {
    std::thread t;
    Err result;
    std::future<void> started;
    core::CancelFunc cancel;
    // A test that stopped early still ends its run.
    ~running() {
      if (t.joinable()) {
        cancel();
        t.join();
      }
    }
  };
  std::unique_ptr<running> start(App& a) {
    auto r = std::make_unique<running>();
    auto p = std::make_shared<std::promise<void>>();
    r->started = p->get_future();
    AppTestPeer::OnStarted(a, [p] { p->set_value(); });
    auto [c, cancel] = core::WithCancel(core::Context::Background());
    r->cancel = cancel;
    r->t = std::thread([&a, rr = r.get(), c = c] { rr->result = a.Run(c); });
    return r;
  }
  bool waitStarted(running& r) { return r.started.wait_for(30s) == std::future_status::ready; }

  std::vector<std::string> events() {
    auto evs = store::ListSystemEvents(ctx, st_->Pool(), {});
    EXPECT_TRUE(evs);
    std::vector<std::string> out;
    if (!evs) return out;
    for (auto it = evs->rbegin(); it != evs->rend(); ++it)
      out.push_back(it->Kind + " " + it->Subject + " " + it->Event +
                    (it->Detail.empty() ? "" : " " + it->Detail) +
                    (it->Username.empty() ? "" : " by " + it->Username));
    return out;
  }
  std::optional<HeartbeatState> heartbeat() {
    return DecodeHeartbeat(testing::ReadAll(home.path() / "data" / "heartbeat.json"));
  }
};

TEST_F(RunTest, OrderlyStopAfterServing) {
  const int simPort = addSimulated();
  auto a = newApp();
  ASSERT_TRUE(a);
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  EXPECT_TRUE(Accepts(simPort));
  std::optional<HeartbeatState> hb = heartbeat();
  ASSERT_TRUE(hb);
  EXPECT_FALSE(hb->clean);
  // The state watch sees the simulated machine come online.
  for (int i = 0; i < 100; i++) {
    auto evs = events();
    if (std::find(evs.begin(), evs.end(), "device sim_01 online") != evs.end()) break;
    std::this_thread::sleep_for(100ms);
  }
  r->cancel();
  r->t.join();
  EXPECT_FALSE(r->result) << r->result.Text();
  ASSERT_TRUE(heartbeat());
  EXPECT_TRUE(heartbeat()->clean);
  EXPECT_FALSE(Accepts(simPort));
  EXPECT_THAT(events(), ::testing::ElementsAre("server Kelvanor started 9.8.7",
                                               "device sim_01 online", "server Kelvanor stopped"));
  const std::string logText = testing::ReadAll(home.path() / "logs" / "tolvane.log");
  EXPECT_THAT(logText, HasSubstr("\"msg\":\"Kelvanor started\""));
  EXPECT_THAT(logText, HasSubstr("\"msg\":\"pollers stopped\""));
}

// Inside a pair the application opens no listener: it is mounted on the pair while it
// runs and the Standby page is back once it stops; the pair's pending events reach the
// audit log when the run attaches; the log file stays open for the next Active period.
TEST_F(RunTest, InsideAPairMountsOnThePairForEachRun) {
  cfg.Redundancy.Enabled = true;
  cfg.Redundancy.ServerName = "A";
  cfg.Redundancy.PartnerURLs = {"http://127.0.0.1:" + std::to_string(FreePort())};
  cfg.Redundancy.Secret = std::string(64, 's');
  cfg.Redundancy.ReplicationPassword = "repl";
  auto a = newApp();
  ASSERT_TRUE(a);
  pairDeps d;
  d.cfg = cfg;
  d.version = "9.8.7";
  d.dataDir = home.str("data");
  d.log = a->Log();
  d.cl = clusterOf(pgha::Cluster{});
  auto p = std::make_unique<pair>(std::move(d), nullptr);
  auto node = redundancy::NewNode(p->nodeSettings());
  ASSERT_TRUE(node) << node.err().Text();
  p->setNode(nodeOf(std::move(*node)));
  AppTestPeer::SetPair(*a, p.get());
  p->event("gap", "queued before the run", "info", false);

  auto get = [&](std::string path) {
    api::Request r;
    r.method = "GET";
    r.path = r.target = std::move(path);
    r.host = "127.0.0.1";
    api::Response w;
    p->ServeHTTP(w, r);
    return w;
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto r = start(*a);
    ASSERT_TRUE(waitStarted(*r));
    EXPECT_EQ(get("/api/v1/health").Status(), 200);
    r->cancel();
    r->t.join();
    EXPECT_FALSE(r->result) << r->result.Text();
    EXPECT_EQ(get("/api/v1/health").Status(), 503);
  }
  int64_t n = 0;
  ASSERT_FALSE(st_->Pool()
                   .QueryRow(ctx,
                             "SELECT count(*) FROM audit_log WHERE action = 'redundancy_gap' AND "
                             "entity_id = 'A' AND details->>'text' = 'queued before the run'")
                   .Scan(n));
  EXPECT_EQ(n, 1);
  p->event("gap", "after the runs", "info", false);
  EXPECT_EQ(p->pending().size(), 1u);
  const std::string logText = testing::ReadAll(home.path() / "logs" / "tolvane.log");
  EXPECT_THAT(logText, HasSubstr("\"msg\":\"Kelvanor running as the Active server\""));
  EXPECT_THAT(logText, HasSubstr("\"msg\":\"after the runs\""));
  AppTestPeer::SetPair(*a, nullptr);
}

// Routes whose parts the server does not have yet; every other route is mounted.
const std::set<std::string> kNotBuilt = {};

TEST_F(RunTest, MountsTheRoutesOfEveryBuiltArea) {
  auto a = newApp();
  ASSERT_TRUE(a);
  std::set<std::string> pending;
  AppTestPeer::OnRouted(*a, [&](const api::RouteSet& set) {
    for (const api::RouteSpec* s : set.Pending())
      pending.insert(std::string(s->method) + " " + std::string(s->path));
  });
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  r->cancel();
  r->t.join();
  EXPECT_EQ(pending, kNotBuilt) << [&] {
    std::string all;
    for (const std::string& p : pending) all += "    \"" + p + "\",\n";
    return all;
  }();
}

// The server that comes up on the version an update installed settles that install: the
// package and the hand-over files go, and the outcome is in the audit log once.
TEST_F(RunTest, SettlesAFinishedUpdateIntoTheAuditLog) {
  cfg.Site = "North plant";
  const fs::path dir = home.path() / "updates";
  fs::create_directories(dir / ".staged" / "run-1");
  std::ofstream(dir / "Kelvanor-Update-9.8.7.exe") << "package";
  std::ofstream(dir / "pending.json")
      << R"({"from":"9.8.6","to":"9.8.7","file":"Kelvanor-Update-9.8.7.exe","at":")" +
             core::FormatTime(core::RealClock().Now()) + "\"}";
  std::ofstream(dir / "result.json") << R"({"to":"9.8.7","exitCode":0})";
  auto a = newApp();
  ASSERT_TRUE(a);
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  r->cancel();
  r->t.join();
  for (const char* gone : {"Kelvanor-Update-9.8.7.exe", "pending.json", "result.json", ".staged"})
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  store::AuditFilter f;
  f.Action = "software_update";
  auto page = store::ListAudit(ctx, st_->Pool(), f);
  ASSERT_TRUE(page) << page.err().Text();
  ASSERT_EQ(page->Entries.size(), 1u);
  const store::AuditEntry& e = page->Entries[0];
  EXPECT_EQ(e.Username, "system");
  EXPECT_EQ(e.Entity, "server");
  EXPECT_EQ(e.EntityID, "North plant");
  EXPECT_EQ(*core::ParseJSON(e.Details),
            *core::ParseJSON(R"({"from":"9.8.6","to":"9.8.7","ok":true,"message":""})"));
}

TEST_F(RunTest, RestartRequestEndsTheRunAfterAFullStop) {
  cfg.Redundancy.ServerName = "North";
  auto a = newApp();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->RequestRestart("nobody"));  // only under a service manager
  a->AllowRestart = true;
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  EXPECT_TRUE(a->RequestRestart("alice"));
  EXPECT_FALSE(a->RequestRestart("bob"));
  r->t.join();
  EXPECT_TRUE(Is(r->result, ErrRestartRequested())) << r->result.Text();
  EXPECT_TRUE(heartbeat()->clean);
  EXPECT_THAT(events(), ::testing::ElementsAre("server North started 9.8.7",
                                               "server North stopped restart by alice"));
}

TEST_F(RunTest, ServingFailureStillReleasesHoldsAndClosesTheSimulators) {
  const int simPort = addSimulated();
  auto a = newApp();
  ASSERT_TRUE(a);
  int releases = 0;
  AppTestPeer::OnReleaseHolds(*a, [&](const core::Context&, core::Duration wait) {
    releases++;
    EXPECT_EQ(wait, 2s);
  });
  Listeners* listeners = nullptr;
  AppTestPeer::OnListening(*a, [&](Listeners& l) { listeners = &l; });
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  ASSERT_NE(listeners, nullptr);
  // The listening socket breaks under the server, as a failing network stack would.
  listeners->BreakForTest();
  r->t.join();
  EXPECT_THAT(r->result.Text(), ::testing::StartsWith("http server: accept: "));
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(Accepts(simPort));
  // The heartbeat stays unclean, so the next start records the failure.
  EXPECT_FALSE(heartbeat()->clean);
  const core::WallTime lastSeen = heartbeat()->lastSeen;
  auto evs = events();
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "server Kelvanor stopped"), 0);

  auto b = newApp();
  ASSERT_TRUE(b);
  auto r2 = start(*b);
  ASSERT_TRUE(waitStarted(*r2));
  r2->cancel();
  r2->t.join();
  EXPECT_FALSE(r2->result);
  auto list = store::ListSystemEvents(ctx, st_->Pool(), {});
  ASSERT_TRUE(list);
  std::vector<store::SystemEvent> unexpected;
  for (const store::SystemEvent& ev : *list)
    if (ev.Event == "stopped_unexpectedly") unexpected.push_back(ev);
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_EQ(unexpected[0].Subject, "Kelvanor");
  EXPECT_EQ(unexpected[0].TS, std::chrono::time_point_cast<std::chrono::microseconds>(lastSeen));
}

TEST_F(RunTest, StartUpFailureUndoesWhatWasStarted) {
  const int simPort = addSimulated();
  HeldPort held;
  cfg.HTTP.Listen = "127.0.0.1:" + std::to_string(held.Port());

  auto a = newApp();
  ASSERT_TRUE(a);
  int releases = 0;
  AppTestPeer::OnReleaseHolds(*a, [&](const core::Context&, core::Duration) { releases++; });
  Err e = a->Run(core::Context::Background());
  held.Release();
  EXPECT_THAT(e.Text(), ::testing::StartsWith("listen on " + cfg.HTTP.Listen + ": "));
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(Accepts(simPort));
  // Started, never stopped in order: the heartbeat is unclean.
  EXPECT_FALSE(heartbeat()->clean);
  EXPECT_THAT(events(), ::testing::ElementsAre("server Kelvanor started 9.8.7"));
}

TEST_F(RunTest, TakenBrokerPortStopsBeforeTheSimulators) {
  const int simPort = addSimulated();
  HeldPort held;
  cfg.MQTT.TCPListen = "127.0.0.1:" + std::to_string(held.Port());
  auto a = newApp();
  ASSERT_TRUE(a);
  Err e = a->Run(core::Context::Background());
  held.Release();
  EXPECT_THAT(e.Text(), ::testing::StartsWith("mqtt listen on "));
  EXPECT_FALSE(Accepts(simPort));
  EXPECT_FALSE(fs::exists(home.path() / "data" / "heartbeat.json"));
  EXPECT_TRUE(events().empty());
}

TEST_F(RunTest, DatabaseJobPasses) {
  store::Pool& pool = st_->Pool();
  testing::LogCapture log;
  const std::string anchor = home.str("audit.anchor");

  // An empty audit log writes no anchor; a sealed row is anchored.
  AuditAnchorPass(ctx, pool, anchor, core::RealClock(), log.log());
  EXPECT_FALSE(fs::exists(anchor));
  store::AuditEvent ev;
  ev.Username = "cli";
  ev.Action = "create";
  ev.Entity = "machine";
  ASSERT_FALSE(store::AppendAudit(ctx, pool, ev));
  AuditAnchorPass(ctx, pool, anchor, core::RealClock(), log.log());
  auto a = store::ReadAuditAnchor(anchor);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->ID, store::LatestAudit(ctx, pool)->ID);
  // An anchor naming a later row than the log has is kept, and the pass says so.
  ASSERT_FALSE(store::WriteAuditAnchor(anchor, 99, "feed", core::RealClock().Now()));
  AuditAnchorPass(ctx, pool, anchor, core::RealClock(), log.log());
  EXPECT_EQ(log.With("audit anchor not written").size(), 1u);
  EXPECT_EQ((*store::ReadAuditAnchor(anchor))->ID, 99);

  // Events older than a year go in one pass.
  const core::WallTime now = core::RealClock().Now();
  ASSERT_FALSE(store::AppendSystemEvent(ctx, pool, now - 400 * 24h, "server", "Kelvanor", "started",
                                        "", ""));
  ASSERT_FALSE(store::AppendSystemEvent(ctx, pool, now - 300 * 24h, "server", "Kelvanor", "stopped",
                                        "", ""));
  PruneEventsPass(ctx, pool, core::RealClock(), log.log());
  EXPECT_THAT(events(), ::testing::ElementsAre("server Kelvanor stopped"));
  EXPECT_THAT(log.With("old system events removed").at(0), HasSubstr("\"count\":1"));

  // Session clean-up runs the store's pass with the site's idle rule.
  SessionCleanupPass(ctx, pool, {true, 30min}, log.log());
  EXPECT_TRUE(log.With("session cleanup failed").empty());
}

TEST_F(RunTest, UnreachableDatabaseEndsWithTheContext) {
  cfg.Database.URL = "postgres://u@127.0.0.1:" + std::to_string(FreePort()) + "/x";
  auto a = newApp();
  ASSERT_TRUE(a);
  auto [c, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  Err e = a->Run(c);
  cancel();
  EXPECT_THAT(e.Text(), ::testing::StartsWith("database not reachable: "));
  EXPECT_THAT(testing::ReadAll(home.path() / "logs" / "tolvane.log"),
              HasSubstr("Starting: waiting for database"));
}

// The hub is wired to the API server: a browser subscribed to a machine's tags gets a
// fresh snap once the machine is changed through the machine API.
TEST_F(RunTest, SubscribedBrowserGetsAFreshSnapWhenItsMachineChanges) {
  addSimulated();
  auto a = newApp();
  ASSERT_TRUE(a);
  Listeners* listeners = nullptr;
  AppTestPeer::OnListening(*a, [&](Listeners& l) { listeners = &l; });
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  ASSERT_NE(listeners, nullptr);
  const std::string addr = listeners->PlainAddr();
  const api::testing::RequestSpec::HeaderList json = {{"X-Requested-With", "test"},
                                                      {"Content-Type", "application/json"}};
  auto setup =
      api::testing::Fetch(addr, {"POST", "/api/v1/setup/admin", json,
                                 R"({"username":"admin","password":"Plant-Admin-Pass-2026"})"});
  ASSERT_TRUE(setup) << setup.err().Text();
  ASSERT_EQ(setup->status, 201) << setup->body;
  std::string cookie(setup->header.Get("Set-Cookie"));
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_FALSE(cookie.empty());

  int64_t id = 0;
  ASSERT_FALSE(st_->Pool().QueryRow(ctx, "SELECT id FROM machines WHERE name = 'sim_01'").Scan(id));
  std::string ids;
  {
    auto cur =
        st_->Pool().Query(ctx, "SELECT id FROM tags WHERE machine_id = $1 ORDER BY id", {id});
    ASSERT_TRUE(cur);
    while (cur->Next()) {
      int64_t t = 0;
      ASSERT_FALSE(cur->Scan(t));
      ids += (ids.empty() ? "" : ",") + std::to_string(t);
    }
  }
  ASSERT_FALSE(ids.empty());

  api::chantest::WsTestClient ws;
  ASSERT_FALSE(ws.Connect(addr, "/ws", cookie));
  ws.Send(R"({"v":1,"t":"sub","ids":[)" + ids + "]}");
  auto nextSnap = [&](std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      boost::beast::error_code ec;
      std::optional<std::string> m = ws.Read(ec, 2s);
      if (!m) {
        if (ec == boost::beast::error::timeout) continue;
        return false;
      }
      if (m->find(R"("t":"snap")") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(nextSnap(10s)) << "the first snap";

  // Renamed through the machine API: the subscription runs again.
  auto got = api::testing::Fetch(
      addr, {"GET", "/api/v1/admin/machines/" + std::to_string(id), {{"Cookie", cookie}}});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  boost::json::object m = boost::json::parse(got->body).as_object();
  m["name"] = "sim_renamed";
  auto headers = json;
  headers.emplace_back("Cookie", cookie);
  auto put = api::testing::Fetch(addr, {"PUT", "/api/v1/admin/machines/" + std::to_string(id),
                                        headers, boost::json::serialize(m)});
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  EXPECT_TRUE(nextSnap(10s)) << "a fresh snap after the change";
}

// The write service in the run, with an access view that publishes two momentary
// controls in place of the stand-in: the restart release, a hold over /ws counted by
// $sys.holds, and its release at the end of the run.
TEST_F(RunTest, HeldControlsFromStartToStop) {
  addSimulated();
  auto tagID = [&](const char* name) {
    int64_t id = 0;
    EXPECT_FALSE(st_->Pool()
                     .QueryRow(ctx, "SELECT id FROM tags WHERE name = $1", {std::string(name)})
                     .Scan(id));
    return id;
  };
  const int64_t jog = tagID("jog_cmd"), valve = tagID("inlet_valve");
  writesvc::testing::FakeAccess access;
  access.levels["p1"] = writesvc::kLevelOperate;
  auto control = [](std::string comp, int64_t tag, std::string op, writesvc::Constraints c) {
    writesvc::AllowedWrite aw;
    aw.PageID = "p1";
    aw.ComponentID = std::move(comp);
    aw.ActionID = "a1";
    aw.TagID = tag;
    aw.Op = std::move(op);
    aw.Constraints = std::move(c);
    return aw;
  };
  // The jog reads false at start, its press value here: it is released once. The valve
  // is also written by an ordinary control: it is left alone.
  writesvc::Constraints inverted;
  inverted.Press = writesvc::Any(false);
  inverted.Release = writesvc::Any(true);
  access.Allow(control("jog", jog, "momentary", inverted));
  writesvc::Constraints pressed;
  pressed.Press = writesvc::Any(true);
  pressed.Release = writesvc::Any(false);
  access.Allow(control("valve", valve, "momentary", pressed));
  writesvc::Constraints set;
  set.Value = writesvc::Any(false);
  access.Allow(control("valveSet", valve, "set", set));

  // The test sends no heartbeats.
  cfg.Writes.MomentaryHeartbeatTimeoutMs = 30000;
  auto a = newApp();
  ASSERT_TRUE(a);
  AppTestPeer::UseWriteAccess(*a, &access);
  Listeners* listeners = nullptr;
  AppTestPeer::OnListening(*a, [&](Listeners& l) { listeners = &l; });
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  const std::string addr = listeners->PlainAddr();

  auto audits = [&](const std::string& action) {
    store::AuditFilter f;
    f.Action = action;
    auto page = store::ListAudit(ctx, st_->Pool(), f);
    EXPECT_TRUE(page);
    return page ? page->Entries : std::vector<store::AuditEntry>{};
  };
  auto eventually = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 150; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return !audits("momentary_release").empty(); }));
  std::vector<store::AuditEntry> rel = audits("momentary_release");
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].Username, "system");
  EXPECT_EQ(rel[0].EntityID, std::optional<std::string>(std::to_string(jog)));
  EXPECT_THAT(rel[0].Details, HasSubstr(R"("holdId":"restart:sim_01.jog_cmd")"));
  EXPECT_THAT(rel[0].Details, HasSubstr(R"("reason":"restart")"));

  const api::testing::RequestSpec::HeaderList json = {{"X-Requested-With", "test"},
                                                      {"Content-Type", "application/json"}};
  auto setup =
      api::testing::Fetch(addr, {"POST", "/api/v1/setup/admin", json,
                                 R"({"username":"admin","password":"Plant-Admin-Pass-2026"})"});
  ASSERT_TRUE(setup) << setup.err().Text();
  std::string cookie(setup->header.Get("Set-Cookie"));
  cookie = cookie.substr(0, cookie.find(';'));
  api::chantest::WsTestClient ws;
  ASSERT_FALSE(ws.Connect(addr, "/ws", cookie));
  ws.Send(R"({"v":1,"t":"sub","ids":[-5]})");
  ws.Send(R"({"v":1,"t":"momentary.press","holdId":"h1","pageId":"p1","componentId":"valve",)"
          R"("actionId":"a1","tagId":)" +
          std::to_string(valve) + "}");
  bool held = false, counted = false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!(held && counted) && std::chrono::steady_clock::now() < end) {
    boost::beast::error_code ec;
    std::optional<std::string> m = ws.Read(ec, 5s);
    ASSERT_TRUE(m) << ec.message();
    if (m->find(R"("t":"momentary.state")") != std::string::npos) {
      ASSERT_THAT(*m, HasSubstr(R"("state":"held")"));
      held = true;
    }
    if (held && m->find("[-5,1,") != std::string::npos) counted = true;
  }
  EXPECT_TRUE(held);
  EXPECT_TRUE(counted) << "$sys.holds counts the hold";

  // The end of the run releases it.
  r->cancel();
  r->t.join();
  rel = audits("momentary_release");
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_THAT(rel[0].Details, HasSubstr(R"("reason":"shutdown")"));
  EXPECT_THAT(rel[0].Details, HasSubstr(R"("result":"OK")"));
}

// Signs in over HTTP: the first administrator through the setup route, other accounts
// through the login route. The session cookie ("name=value") or empty.
std::string sessionCookie(const std::string& addr, const std::string& path,
                          const std::string& body) {
  auto w = api::testing::Fetch(
      addr,
      {"POST", path, {{"X-Requested-With", "test"}, {"Content-Type", "application/json"}}, body});
  EXPECT_TRUE(w) << w.err().Text();
  if (!w) return "";
  EXPECT_LT(w->status, 300) << path << ": " << w->body;
  std::string c(w->header.Get("Set-Cookie"));
  return c.substr(0, c.find(';'));
}

// One request as the signed-in cookie holder; the JSON body and headers a browser sends.
Result<api::testing::ClientResponse> call(const std::string& addr, const std::string& cookie,
                                          std::string method, std::string path,
                                          std::string body = {},
                                          api::testing::RequestSpec::HeaderList extra = {}) {
  api::testing::RequestSpec::HeaderList h = {
      {"X-Requested-With", "test"}, {"Content-Type", "application/json"}, {"Cookie", cookie}};
  for (auto& e : extra) h.push_back(std::move(e));
  return api::testing::Fetch(addr, {std::move(method), "/api/v1" + path, h, std::move(body)});
}

// A user account op1 that the administrator makes, signed in: its id and cookie (0 and
// empty, with a failure recorded, when either step fails).
std::pair<int64_t, std::string> makeOperator(const std::string& addr, const std::string& admin) {
  auto made = call(addr, admin, "POST", "/admin/users",
                   R"({"username":"op1","password":"Operator-Pass-2026!","role":"user",)"
                   R"("mustChangePassword":false})");
  EXPECT_TRUE(made);
  if (!made) return {0, ""};
  EXPECT_EQ(made->status, 201) << made->body;
  if (made->status != 201) return {0, ""};
  const int64_t id = boost::json::parse(made->body).at("id").to_number<int64_t>();
  return {id, sessionCookie(addr, "/api/v1/auth/login",
                            R"({"username":"op1","password":"Operator-Pass-2026!"})")};
}

// Every route of the table with a hostile value in each of its path parameters, signed
// in as the administrator: each is refused as a bad or unknown id with the error
// envelope, never answered as a server fault.
TEST_F(RunTest, HostilePathParametersAreRefusedOnEveryRoute) {
  auto a = newApp();
  ASSERT_TRUE(a);
  Listeners* listeners = nullptr;
  AppTestPeer::OnListening(*a, [&](Listeners& l) { listeners = &l; });
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  const std::string addr = listeners->PlainAddr();
  const std::string admin = setUpAdmin(addr);
  ASSERT_FALSE(admin.empty());
  // An operator too: what a person may see is looked up with the parameter.
  const std::string op = makeOperator(addr, admin).second;
  ASSERT_FALSE(op.empty());
  // The external API's routes are reached with a key.
  auto key = call(addr, admin, "POST", "/admin/api-keys", R"({"name":"sweep"})");
  ASSERT_TRUE(key);
  ASSERT_LT(key->status, 300) << key->body;
  const api::testing::RequestSpec::HeaderList bearer = {
      {"Authorization",
       "Bearer " + std::string(boost::json::parse(key->body).at("key").as_string())}};
  const std::vector<std::string> hostile = {
      "%00",
      "a%00b",
      "%FF%FE",
      "-9223372036854775809",
      "9223372036854775808",
      std::string(1000, '7'),
      std::string(1000, 'x'),
  };
  size_t sent = 0;
  for (const api::RouteSpec& spec : api::RouteList()) {
    const std::string path(spec.path);
    std::vector<std::pair<size_t, size_t>> params;  // where each "{name}" is
    for (size_t at = path.find('{'); at != std::string::npos; at = path.find('{', at + 1))
      params.emplace_back(at, path.find('}', at) + 1 - at);
    for (size_t p = 0; p < params.size(); ++p)
      for (const std::string& v : hostile)
        for (const std::string* who : {&admin, &op}) {
          std::string target;
          size_t from = 0;
          for (size_t q = 0; q < params.size(); ++q) {
            target += path.substr(from, params[q].first - from) + (q == p ? v : "1");
            from = params[q].first + params[q].second;
          }
          target += path.substr(from);
          const std::string method(spec.method);
          const bool body = method == "POST" || method == "PUT" || method == "PATCH";
          auto w =
              call(addr, *who, method, target, body ? "{}" : "",
                   spec.group == api::RouteGroup::Ext ? bearer
                                                      : api::testing::RequestSpec::HeaderList{});
          ++sent;
          const std::string what =
              (who == &op ? "op1 " : "admin ") + method + " " + target.substr(0, 120);
          ASSERT_TRUE(w) << what << ": " << w.err().Text();
          EXPECT_LT(w->status, 500) << what << ": " << w->body.substr(0, 300);
          EXPECT_NE(w->status, 401) << what << " did not reach its route's checks";
          // The picture preview answers in plain text by design.
          if ((w->status == 400 || w->status == 404) && spec.handler != "aiThumb") {
            auto v = core::ParseJSON(w->body);
            EXPECT_TRUE(v && v->is_object() && v->as_object().contains("error"))
                << what << ": " << w->body.substr(0, 300);
          }
        }
  }
  EXPECT_GT(sent, 0u);
  r->cancel();
  r->t.join();
}

// What one live-channel connection is sent over a window: the tag ids of every value in
// "snap" and "chg" frames, and the "denied" count of the last snap.
struct LiveSeen {
  std::set<int64_t> ids;
  std::optional<int64_t> denied;
  int snaps = 0;
};
// Reads for the window, or until done says the picture is complete. A read that times
// out closes the socket, so each round asks for a "pong" and reads up to it.
LiveSeen readLive(api::chantest::WsTestClient& ws, std::chrono::milliseconds window,
                  const std::function<bool(const LiveSeen&)>& done = {}) {
  LiveSeen out;
  const auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    ws.Send(R"({"v":1,"t":"ping"})");
    for (int i = 0; i < 1000; ++i) {
      boost::beast::error_code ec;
      std::optional<std::string> m = ws.Read(ec, 5s);
      if (!m) {
        ADD_FAILURE() << "live channel: " << ec.message();
        return out;
      }
      boost::system::error_code jec;
      boost::json::value v = boost::json::parse(*m, jec);
      if (jec || !v.is_object()) continue;
      const boost::json::object& o = v.as_object();
      const boost::json::value* t = o.if_contains("t");
      if (!t || !t->is_string()) continue;
      if (t->as_string() == "pong") break;
      if (t->as_string() != "snap" && t->as_string() != "chg") continue;
      if (t->as_string() == "snap") {
        out.snaps++;
        const boost::json::value* d = o.if_contains("denied");
        out.denied = d && d->is_int64() ? d->as_int64() : 0;
      }
      if (const boost::json::value* vals = o.if_contains("vals"); vals && vals->is_array())
        for (const boost::json::value& tuple : vals->as_array())
          if (tuple.is_array() && !tuple.as_array().empty() && tuple.as_array()[0].is_int64())
            out.ids.insert(tuple.as_array()[0].as_int64());
    }
    if (done && done(out)) break;
    std::this_thread::sleep_for(200ms);
  }
  return out;
}

// The managed services are registered in the start-up order, which the System page,
// the health report and stop-all/start-all follow; then one of them is stopped and
// started by an administrator.
TEST_F(RunTest, AnAdministratorStopsAndStartsTheRecipeService) {
  auto a = newApp();
  ASSERT_TRUE(a);
  Listeners* listeners = nullptr;
  AppTestPeer::OnListening(*a, [&](Listeners& l) { listeners = &l; });
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  const std::string addr = listeners->PlainAddr();
  const std::string admin = setUpAdmin(addr);
  ASSERT_FALSE(admin.empty());
  {
    auto w = call(addr, admin, "GET", "/admin/system");
    ASSERT_TRUE(w);
    ASSERT_EQ(w->status, 200) << w->body;
    const boost::json::value system = boost::json::parse(w->body);
    std::vector<std::string> ids;
    for (const auto& svc : system.at("services").as_array()) {
      ids.emplace_back(svc.at("id").as_string());
      // People see the label; an id the label table misses would show raw.
      EXPECT_NE(svc.at("label"), svc.at("id")) << svc;
    }
    // The managed services, then the write switch the page lists with them.
    EXPECT_EQ(ids, (std::vector<std::string>{"polling", "logging", "retention", "rollups", "alarms",
                                             "notifications", "reports", "backups", "updates",
                                             "recipes", "maintenance", "energy", "control"}));
  }
  const std::string confirm = R"({"confirm":true})";
  for (const char* path :
       {"/admin/system/services/recipes/stop", "/admin/system/services/recipes/start"}) {
    auto w = call(addr, admin, "POST", path, confirm);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, 200) << path << ": " << w->body;
  }
  auto w = call(addr, admin, "POST", "/admin/system/services/nothing/stop", confirm);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 404) << w->body;
  r->cancel();
  r->t.join();
}

// Notifications name the site as the system displays it: the configured site until an
// administrator gives the site a name in the settings, that name from then on.
TEST_F(RunTest, NotificationsNameTheDisplayedSite) {
  cfg.Site = "Configured Works";
  auto a = newApp();
  ASSERT_TRUE(a);
  Listeners* listeners = nullptr;
  AppTestPeer::OnListening(*a, [&](Listeners& l) { listeners = &l; });
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  const std::string addr = listeners->PlainAddr();
  const std::string admin = setUpAdmin(addr);
  ASSERT_FALSE(admin.empty());
  auto subject = [&]() -> std::string {
    auto w = call(addr, admin, "POST", "/admin/notifications/test",
                  R"({"via":"tolvane","rule":{"name":"r","channel":"email","to":["a@b.c"]}})");
    if (!w || w->status != 200) return w ? w->body : w.err().Text();
    return std::string(boost::json::parse(w->body).at("subject").as_string());
  };
  EXPECT_EQ(subject(), "[Configured Works] Test notification from Kelvanor");

  auto got = call(addr, admin, "GET", "/admin/settings");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  boost::json::object settings = boost::json::parse(got->body).as_object();
  settings["siteName"] = "North Hall";
  auto put = call(addr, admin, "PUT", "/admin/settings", boost::json::serialize(settings));
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(subject(), "[North Hall] Test notification from Kelvanor");
  r->cancel();
  r->t.join();
}

// The live channel filters by the access view: an operator subscribed to a machine's
// tags is sent none while no published page of theirs shows them, and once a page that
// binds one of them is published, the same connection is sent that tag and still no
// other. An administrator is sent every tag throughout.
TEST_F(RunTest, OperatorIsSentOnlyTheTagsOfTheirPublishedPages) {
  addSimulated();
  int64_t machineID = 0;
  ASSERT_FALSE(
      st_->Pool().QueryRow(ctx, "SELECT id FROM machines WHERE name = 'sim_01'").Scan(machineID));
  std::vector<std::pair<int64_t, std::string>> tags;
  {
    auto cur = st_->Pool().Query(ctx, "SELECT id, name FROM tags WHERE machine_id = $1 ORDER BY id",
                                 {machineID});
    ASSERT_TRUE(cur);
    while (cur->Next()) {
      int64_t id = 0;
      std::string name;
      ASSERT_FALSE(cur->Scan(id, name));
      tags.emplace_back(id, std::move(name));
    }
  }
  ASSERT_GE(tags.size(), 2u);
  std::string sub = R"({"v":1,"t":"sub","ids":[)";
  for (size_t i = 0; i < tags.size(); ++i) sub += (i ? "," : "") + std::to_string(tags[i].first);
  sub += "]}";

  auto a = newApp();
  ASSERT_TRUE(a);
  Listeners* listeners = nullptr;
  AppTestPeer::OnListening(*a, [&](Listeners& l) { listeners = &l; });
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  const std::string addr = listeners->PlainAddr();
  const std::string admin = setUpAdmin(addr);
  ASSERT_FALSE(admin.empty());
  const std::pair<int64_t, std::string> opAccount = makeOperator(addr, admin);
  const int64_t opID = opAccount.first;
  const std::string& op = opAccount.second;
  ASSERT_FALSE(op.empty());

  // The alarm audio an administrator stores reaches the operator's runtime record.
  auto audio = call(addr, admin, "PUT", "/admin/alarm-audio",
                    R"({"enabled":false,"volume":40,"autoSilenceSec":0,"priorities":{}})");
  ASSERT_TRUE(audio);
  ASSERT_EQ(audio->status, 200) << audio->body;
  auto me = call(addr, op, "GET", "/auth/me");
  ASSERT_TRUE(me);
  ASSERT_EQ(me->status, 200) << me->body;
  const boost::json::value opAudio = boost::json::parse(me->body).at("runtime").at("alarmAudio");
  EXPECT_FALSE(opAudio.at("enabled").as_bool()) << me->body;
  EXPECT_EQ(opAudio.at("volume").to_number<int64_t>(), 40);
  EXPECT_EQ(opAudio.at("priorities").as_object().size(), 4u);

  // The administrator sees the machine's values arrive: the cache holds them.
  api::chantest::WsTestClient adminWS;
  ASSERT_FALSE(adminWS.Connect(addr, "/ws", admin));
  adminWS.Send(sub);
  LiveSeen all = readLive(adminWS, 15s, [&](const LiveSeen& s) { return s.ids.size() >= 2; });
  EXPECT_EQ(all.denied, std::optional<int64_t>(0));
  ASSERT_GE(all.ids.size(), 2u);
  const int64_t bound = *all.ids.begin();
  std::string boundName;
  for (const auto& [id, name] : tags)
    if (id == bound) boundName = name;

  api::chantest::WsTestClient opWS;
  ASSERT_FALSE(opWS.Connect(addr, "/ws", op));
  opWS.Send(sub);
  LiveSeen none = readLive(opWS, 3s);
  EXPECT_EQ(none.snaps, 1);
  EXPECT_EQ(none.denied, std::optional<int64_t>(static_cast<int64_t>(tags.size())));
  EXPECT_TRUE(none.ids.empty());

  // A page that shows one tag, granted to the operator and published in the designer.
  auto page = call(addr, admin, "POST", "/admin/pages", R"({"name":"Line 1","kind":"page"})");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 201) << page->body;
  const int64_t pageID = boost::json::parse(page->body).at("id").to_number<int64_t>();
  const std::string base = "/admin/pages/" + std::to_string(pageID);
  std::string draftText;
  int64_t rev = 0;
  ASSERT_FALSE(
      st_->Pool()
          .QueryRow(ctx, "SELECT draft::text, draft_rev FROM pages WHERE id = $1", {pageID})
          .Scan(draftText, rev));
  boost::json::value draft = boost::json::parse(draftText);
  draft.as_object()["components"] = boost::json::array{boost::json::object{
      {"id", "value1"},
      {"type", "basic.text"},
      {"x", 10},
      {"y", 10},
      {"w", 200},
      {"h", 40},
      {"bindings",
       boost::json::object{
           {"text", boost::json::object{{"kind", "tag"}, {"tag", "sim_01." + boundName}}}}}}};
  auto saved = call(addr, admin, "PUT", base + "/draft", boost::json::serialize(draft),
                    {{"If-Match", std::to_string(rev)}});
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  auto granted = call(addr, admin, "PUT", base + "/grants",
                      R"([{"userId":)" + std::to_string(opID) + R"(,"level":"view"}])");
  ASSERT_TRUE(granted);
  ASSERT_EQ(granted->status, 200) << granted->body;
  auto published = call(addr, admin, "POST", base + "/publish");
  ASSERT_TRUE(published);
  ASSERT_EQ(published->status, 200) << published->body;

  // The same connection, not subscribed again: the bound tag and nothing else.
  LiveSeen one = readLive(opWS, 10s, [&](const LiveSeen& s) { return s.ids.contains(bound); });
  EXPECT_THAT(one.ids, ::testing::ElementsAre(bound));
  EXPECT_EQ(one.denied, std::optional<int64_t>(static_cast<int64_t>(tags.size() - 1)));
  LiveSeen later = readLive(opWS, 3s);
  for (int64_t id : later.ids) EXPECT_EQ(id, bound);
  // The administrator is still sent the rest.
  LiveSeen rest = readLive(adminWS, 10s, [&](const LiveSeen& s) {
    return std::any_of(s.ids.begin(), s.ids.end(), [&](int64_t id) { return id != bound; });
  });
  EXPECT_TRUE(
      std::any_of(rest.ids.begin(), rest.ids.end(), [&](int64_t id) { return id != bound; }));
}

// The disk guard in the running server, on figures the test sets and rounds the test
// advances: at 95 % the data-table logging pauses (no rows, the list says "paused", the
// alert goes to the notifier), it stays paused down to 93 % and resumes below.
TEST_F(RunTest, DiskGuardPausesLoggingUntilTheDiskIsBelow93Percent) {
  addSimulated();
  std::vector<int64_t> tags;
  {
    auto cur = st_->Pool().Query(ctx, "SELECT id FROM tags ORDER BY id LIMIT 2");
    ASSERT_TRUE(cur);
    while (cur->Next()) tags.push_back(*cur->Current().Get<int64_t>(0));
  }
  ASSERT_EQ(tags.size(), 2u);
  tablelog::Request req;
  req.Name = "line";
  for (int64_t t : tags) {
    tablelog::ColumnRequest c;
    c.TagID = t;
    req.Columns.push_back(c);
  }
  ASSERT_FALSE(st_->InTx(ctx, [&](store::Tx& tx) -> Err {
    auto saved = tablelog::Save(ctx, tx, "root", 0, req);
    return saved ? Err() : saved.err();
  }));
  // System notices to a webhook nobody answers: each attempt is listed as sent.
  ASSERT_FALSE(store::PutSetting(
      ctx, st_->Pool(), "notifications",
      R"({"via":"tolvane","rules":[{"name":"hook","enabled":true,"channel":"webhook",)"
      R"("url":"http://127.0.0.1:)" +
          std::to_string(FreePort()) + R"(/disk","maxPriority":4,"events":["system"]}]})"));

  std::atomic<double> used{50};
  core::ManualClock guardClock;
  auto a = newApp();
  ASSERT_TRUE(a);
  AppTestPeer::UseDisk(
      *a, [&]() -> Result<double> { return used.load(); }, &guardClock);
  Listeners* listeners = nullptr;
  AppTestPeer::OnListening(*a, [&](Listeners& l) { listeners = &l; });
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  const std::string addr = listeners->PlainAddr();
  const std::string admin = setUpAdmin(addr);
  ASSERT_FALSE(admin.empty());

  auto rows = [&] {
    int64_t n = 0;
    EXPECT_FALSE(st_->Pool().QueryRow(ctx, "SELECT count(*) FROM data.line").Scan(n));
    return n;
  };
  auto listed = [&]() -> std::string {
    auto w = call(addr, admin, "GET", "/admin/data-tables");
    if (!w || w->status != 200) return "request failed";
    boost::json::value v = boost::json::parse(w->body);
    const boost::json::value& first =
        v.is_array() && !v.as_array().empty() ? v.as_array()[0] : boost::json::value();
    if (!first.is_object() || !first.as_object().contains("status")) return w->body;
    return std::string(first.at("status").as_string());
  };
  // True when the count has grown past from within the wait.
  auto grows = [&](int64_t from, std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      if (rows() > from) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  // One guard round on the figure: the guard sleeps again once the round is done.
  auto round = [&](double percent) {
    used = percent;
    ASSERT_TRUE(guardClock.WaitForSleepers(1));
    guardClock.Advance(kDiskGuardEvery);
    ASSERT_TRUE(guardClock.WaitForSleepers(1));
  };

  ASSERT_TRUE(grows(1, 30s)) << "rows while the disk has room";
  EXPECT_EQ(listed(), "logging");

  round(95);
  EXPECT_EQ(listed(), "paused");
  // Rows taken before the pause are flushed within the sink's period; then none follow.
  std::this_thread::sleep_for(1500ms);
  const int64_t atPause = rows();
  EXPECT_FALSE(grows(atPause, 2500ms)) << "rows while paused";

  for (double stillFull : {94.0, 93.0}) {
    round(stillFull);
    EXPECT_EQ(listed(), "paused") << stillFull;
  }
  EXPECT_EQ(rows(), atPause);

  round(92.9);
  EXPECT_EQ(listed(), "logging");
  EXPECT_TRUE(grows(atPause, 5s)) << "rows once below 93 %";

  // The pause alert reached the notifier, which tried the webhook.
  bool alerted = false;
  for (int i = 0; i < 50 && !alerted; ++i) {
    auto w = call(addr, admin, "GET", "/admin/notifications/recent");
    ASSERT_TRUE(w);
    alerted = w->body.find("Data logging paused: disk full") != std::string::npos;
    if (!alerted) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(alerted);

  // The System page and the health report see both in the system events.
  auto loggingEvents = [&] {
    std::string out;
    auto cur = st_->Pool().Query(ctx,
                                 "SELECT event || '/' || detail FROM system_events WHERE "
                                 "kind = 'service' AND subject = 'logging' ORDER BY ts, id");
    EXPECT_TRUE(cur);
    while (cur && cur->Next()) out += *cur->Current().Get<std::string>(0) + " ";
    return out;
  };
  for (int i = 0; i < 100 && loggingEvents() != "paused/disk resumed/disk "; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loggingEvents(), "paused/disk resumed/disk ");
  r->cancel();
  r->t.join();
  EXPECT_FALSE(r->result) << r->result.Text();
  const std::string logText = testing::ReadAll(home.path() / "logs" / "tolvane.log");
  EXPECT_THAT(logText, HasSubstr("disk almost full: data table logging paused"));
  EXPECT_THAT(logText, HasSubstr("disk space recovered: data table logging resumed"));
}

}  // namespace
}  // namespace kel::app

namespace kel::app {
namespace {

// The OPC UA server from the start-up: served with the machines' tags, or, with its
// port taken, logged and left out while the rest runs.
class OPCUARunTest : public RunTest {
 protected:
  std::string cookieFor(const std::string& addr) {
    const api::testing::RequestSpec::HeaderList json = {{"X-Requested-With", "test"},
                                                        {"Content-Type", "application/json"}};
    auto setup =
        api::testing::Fetch(addr, {"POST", "/api/v1/setup/admin", json,
                                   R"({"username":"admin","password":"Plant-Admin-Pass-2026"})"});
    EXPECT_TRUE(setup && setup->status == 201);
    if (!setup) return "";
    std::string cookie(setup->header.Get("Set-Cookie"));
    return cookie.substr(0, cookie.find(';'));
  }
  std::string info(const std::string& addr, const std::string& cookie) {
    auto got = api::testing::Fetch(
        addr, {"GET", "/api/v1/admin/integrations/opcua", {{"Cookie", cookie}}});
    EXPECT_TRUE(got);
    return got ? got->body : "";
  }
};

TEST_F(OPCUARunTest, TakenPortIsLoggedAndTheServerRunsOn) {
  HeldPort held;
  cfg.OPCUAServer.Enabled = true;
  cfg.OPCUAServer.Port = held.Port();
  auto a = newApp();
  ASSERT_TRUE(a);
  Listeners* listeners = nullptr;
  AppTestPeer::OnListening(*a, [&](Listeners& l) { listeners = &l; });
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  const std::string addr = listeners->PlainAddr();
  EXPECT_EQ(info(addr, cookieFor(addr)),
            R"({"running":false,"endpoint":"","security":"encrypted","tags":0})"
            "\n");
  r->cancel();
  r->t.join();
  EXPECT_THAT(testing::ReadAll(home.path() / "logs" / "tolvane.log"),
              HasSubstr(R"("msg":"start OPC UA server")"));
}

TEST_F(OPCUARunTest, ServesTheMachineTags) {
  addSimulated();
  cfg.OPCUAServer.Enabled = true;
  cfg.OPCUAServer.Port = FreePort();
  cfg.OPCUAServer.Security = "none";
  auto a = newApp();
  ASSERT_TRUE(a);
  Listeners* listeners = nullptr;
  AppTestPeer::OnListening(*a, [&](Listeners& l) { listeners = &l; });
  auto r = start(*a);
  ASSERT_TRUE(waitStarted(*r));
  const std::string addr = listeners->PlainAddr();
  const std::string endpoint = "opc.tcp://127.0.0.1:" + std::to_string(cfg.OPCUAServer.Port);
  EXPECT_THAT(info(addr, cookieFor(addr)), HasSubstr(R"({"running":true,"endpoint":")" + endpoint +
                                                     R"(","security":"none","tags":)"));

  auto conn = platform::netx::DialTCP(ctx, "127.0.0.1:" + std::to_string(cfg.OPCUAServer.Port), 2s);
  ASSERT_TRUE(conn);
  platform::opcua::ChannelConfig cc;
  cc.EndpointUrl = endpoint;
  auto ch = platform::opcua::Channel::Open(ctx, std::move(*conn), cc);
  ASSERT_TRUE(ch) << ch.err().Text();
  platform::opcua::SessionConfig sc;
  sc.EndpointUrl = endpoint;
  auto se = platform::opcua::Session::Create(ctx, std::move(*ch), sc);
  ASSERT_TRUE(se) << se.err().Text();
  platform::opcua::BrowseRequest br;
  br.NodesToBrowse.resize(1);
  br.NodesToBrowse[0].NodeId = platform::opcua::StringId(1, "sim_01");
  auto b = (*se)->Send<platform::opcua::BrowseResponse>(ctx, br);
  ASSERT_TRUE(b) << b.err().Text();
  ASSERT_FALSE(b->Results.at(0).References.empty());
  // Its first tag reads as a variable of the tag namespace.
  platform::opcua::ReadRequest rr;
  rr.NodesToRead.resize(2);
  rr.NodesToRead[0].NodeId = b->Results[0].References[0].NodeId.Id;
  rr.NodesToRead[0].AttributeId = platform::opcua::attr::NodeClass;
  rr.NodesToRead[1].NodeId = platform::opcua::Numeric(2255);
  auto v = (*se)->Send<platform::opcua::ReadResponse>(ctx, rr);
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_EQ(v->Results.at(0).Value,
            platform::opcua::Variant::Of(platform::opcua::VariantType::Int32, int32_t(2)));
  ASSERT_EQ(v->Results.at(1).Value.Values.size(), 2u);
  EXPECT_EQ(std::get<std::string>(v->Results[1].Value.Values[1]), "urn:tolvane:tags");
  EXPECT_FALSE((*se)->Close(ctx));
  r->cancel();
  r->t.join();
}

}  // namespace
}  // namespace kel::app
