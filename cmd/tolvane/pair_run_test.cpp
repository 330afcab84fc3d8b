// A redundant pair of two real `tolvane run` processes on loopback, each with its own
// throwaway PostgreSQL cluster, a regbench machine and a data table logging it: set up
// from the command line as a new administrator would, then the Standby's answers, the
// pair status with the Standby and its database link gone and back, file sync, a
// planned switchover under load, a failover with the warm standby filling the gap, the
// rejoin of the failed server and a pair with one link that is cut. The HTTP links and
// the Standby's database link run through cuttable proxies; the database link is also
// frozen like a dead network path and healed.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "cmd/tolvane/testproc_test.hpp"
#include "internal/config/config.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/httpc/httpc.hpp"
#include "internal/pgha/testing/clusters.hpp"
#include "internal/redundancy/peer.hpp"
#include "internal/redundancy/testing/proxy.hpp"
#include "internal/sim/server.hpp"
#include "internal/store/db.hpp"

namespace kel {
namespace {

namespace json = boost::json;
using redundancy::testing::Proxy;
using Clock = std::chrono::steady_clock;

constexpr int64_t kHeartbeatMs = 300;
constexpr int64_t kFailoverMs = 3000;
constexpr const char* kDBPass = "pair-db-pw";

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Polls cond every 250 ms until it holds or limit passes.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return cond();
}

int64_t modMs(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The member at path inside v (objects only).
const json::value& at(const json::value& v, std::initializer_list<const char*> path) {
  const json::value* cur = &v;
  for (const char* k : path) cur = &cur->as_object().at(k);
  return *cur;
}

// One server of the pair: its home (config.yaml, pgsuper.pwd, data), its cluster's
// folder and port, its HTTP and MQTT ports, the partner database port it follows.
struct server {
  std::string name;
  pgha::testing::Folder home;
  std::string pgdata;
  int dbPort = FreePort();
  int http = FreePort();
  int mqtt = FreePort();
  int partnerDB = 0;
  std::unique_ptr<Proc> proc;
  int runs = 0;

  std::string config() const { return home.Sub("config.yaml"); }
  std::string web() const { return "127.0.0.1:" + std::to_string(http); }
  std::string dbURL() const {
    return fmt::format("postgres://tolvane:{}@127.0.0.1:{}/tolvane?sslmode=disable", kDBPass,
                       dbPort);
  }
  std::vector<std::string> env() const {
    return {"TOLVANE_HOME=" + home.Path(), "TOLVANE_DATABASE_URL=" + dbURL(),
            // The clusters are copies of each other: each keeps its own port.
            fmt::format("TOLVANE_PG_START_OPTIONS=-p {} -c fsync=off", dbPort),
            "TOLVANE_PG_PARTNER_PORT=" + std::to_string(partnerDB),
            "TOLVANE_HTTP_TLSLISTEN=", "TOLVANE_MQTT_TCPLISTEN=127.0.0.1:" + std::to_string(mqtt),
            "TZ=UTC"};
  }
  std::unique_ptr<Proc> spawn(std::vector<std::string> args, const std::string& tag) {
    args.insert(args.begin(), KEL_TOLVANE);
    return std::make_unique<Proc>(args, env(), home.Path(),
                                  name + "-" + tag + std::to_string(runs++));
  }
  struct done {
    int code;
    std::string out, err;
  };
  done cmd(std::vector<std::string> args) {
    auto p = spawn(std::move(args), "cmd");
    int code = p->Wait(120s);
    return {code, p->Out(), p->Err()};
  }
  void start() { proc = spawn({"run", "--config", config()}, "run"); }
  // SIGTERM and the exit code.
  int stop() {
    if (!proc) return 0;
    proc->Signal(SIGTERM);
    int code = proc->Wait(60s);
    return code;
  }
  // The output of every run so far.
  std::string logs() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(home.Path()))
      if (e.path().extension() == ".out" || e.path().extension() == ".err")
        all += readAll(e.path());
    return all;
  }
  std::string role() const {
    auto r = api::testing::Fetch(web(), {"GET", "/api/v1/redundancy/whoami"});
    if (!r || r->status != 200) return "";
    auto v = core::ParseJSON(r->body);
    if (!v || !v->is_object()) return "";
    const json::value* role = v->as_object().if_contains("role");
    return role && role->is_string() ? std::string(role->as_string()) : "";
  }
  pgha::Cluster cluster() const {
    pgha::Cluster c;
    c.Data = pgdata;
    return c;
  }
};

// A query on one server's database as the application's role.
Result<std::vector<int64_t>> column(const server& s, const std::string& sql) {
  auto pool = store::Pool::Open(s.dbURL());
  if (!pool) return pool.err();
  std::vector<int64_t> out;
  Err e;
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
    auto rows = (*pool)->Query(ctx, sql);
    if (!rows) {
      e = rows.err();
    } else {
      while (rows->Next()) {
        int64_t v = 0;
        if (Err se = rows->Scan(v)) {
          e = se;
          break;
        }
        out.push_back(v);
      }
    }
    cancel();
  }
  (*pool)->Close();
  if (e) return e;
  return out;
}

// Stops and joins a helper thread however the test leaves its scope.
struct joiner {
  std::atomic<bool>& stop;
  std::thread& t;
  ~joiner() {
    stop = true;
    if (t.joinable()) t.join();
  }
};

class PairRun : public ::testing::Test {
 protected:
  using Headers = api::testing::RequestSpec::HeaderList;

  api::testing::ClientResponse call(const server& s, std::string method, std::string path,
                                    std::string body = "") {
    auto r = api::testing::Fetch(s.web(), {std::move(method), "/api/v1" + path, headers, body});
    return r ? *r : api::testing::ClientResponse{};
  }
  // GET /admin/redundancy on s, parsed; null when it does not answer 200.
  json::value status(const server& s) {
    auto r = call(s, "GET", "/admin/redundancy");
    if (r.status != 200) return nullptr;
    auto v = core::ParseJSON(r.body);
    return v ? *v : json::value(nullptr);
  }
  // The history entries of kind on s whose text starts with prefix.
  int history(const server& s, std::string_view kind, std::string_view prefix,
              int64_t afterMs = 0) {
    json::value v = status(s);
    if (!v.is_object()) return -1;
    int n = 0;
    for (const json::value& e : v.as_object().at("history").as_array()) {
      const json::object& o = e.as_object();
      if (o.at("kind").as_string() != kind) continue;
      if (!std::string_view(o.at("text").as_string()).starts_with(prefix)) continue;
      if (afterMs) {
        auto t = core::ParseTime(std::string(o.at("at").as_string()));
        if (!t ||
            std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count() <=
                afterMs)
          continue;
      }
      ++n;
    }
    return n;
  }
  bool streamingTo(const server& active, const std::string& partner) {
    json::value v = status(active);
    if (!v.is_object()) return false;
    const json::object& r = at(v, {"status", "replication"}).as_object();
    const json::value* p = r.if_contains("partner");
    return r.at("primary").as_bool() && r.at("streaming").as_bool() && p && p->is_string() &&
           p->as_string() == partner;
  }

  Headers headers = {{"Content-Type", "application/json"}, {"X-Requested-With", "XMLHttpRequest"}};
};

TEST_F(PairRun, SetUpSwitchoverFailoverAndRejoin) {
  // Two servers, their clusters and the load keep the trial's time bounds (a file pull
  // every 30 s, a takeover within its time-out) only with cores to spare.
  // The cores this process may use: a CPU set or taskset can leave fewer than the machine has.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  int cores = sched_getaffinity(0, sizeof usable, &usable) == 0
                  ? CPU_COUNT(&usable)
                  : static_cast<int>(std::thread::hardware_concurrency());
  if (cores < 4 && !std::getenv("KEL_PAIR_RUN"))
    GTEST_SKIP() << "the two-server pair trial needs 4 cores; KEL_PAIR_RUN=1 runs it anyway";
  server a, b;
  a.name = "A";
  b.name = "B";
  pgha::testing::Folder clusters;
  a.pgdata = clusters.Sub("A");
  b.pgdata = clusters.Sub("B");
  struct stopper {
    server& s;
    ~stopper() {
      if (s.proc) s.proc.reset();
      pgha::testing::StopNow(s.cluster());
    }
  } sa{a}, sb{b};

  // The HTTP links both ways, the plant LAN and the sync link, and B's database link.
  auto lanToB = Proxy::Start(b.web()), syncToB = Proxy::Start(b.web());
  auto lanToA = Proxy::Start(a.web()), syncToA = Proxy::Start(a.web());
  auto dbToA = Proxy::Start("127.0.0.1:" + std::to_string(a.dbPort));
  ASSERT_TRUE(lanToB && syncToB && lanToA && syncToA && dbToA);
  a.partnerDB = b.dbPort;
  b.partnerDB = portOf((*dbToA)->URL());

  kel::testing::Program bench({KEL_REGBENCH, "-port", "0"});
  auto benchAddr = listenAddr(bench);
  ASSERT_TRUE(benchAddr) << benchAddr.err().Text();

  // Each server's configuration and database, made as on a new computer.
  for (server* s : {&a, &b}) {
    config::Config cfg = config::Generate();
    cfg.Database.URL = s->dbURL();
    cfg.HTTP.Listen = s->web();
    cfg.Redundancy.HeartbeatMs = kHeartbeatMs;
    cfg.Redundancy.FailoverTimeoutMs = kFailoverMs;
    cfg.Redundancy.PgBin = "/usr/lib/postgresql/15/bin";
    cfg.Redundancy.PgService = "-";
    cfg.Redundancy.PgData = s->pgdata;
    ASSERT_FALSE(config::Save(s->config(), cfg));
    auto r =
        s->cmd({"install-db", "--config", s->config(), "--pgdata", s->pgdata, "--service", ""});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  // A's schema and the regbench machine; logging starts once A runs.
  {
    auto m = a.cmd({"migrate", "--config", a.config()});
    ASSERT_EQ(m.code, 0) << m.err;
    auto cfg = config::Load(a.config());
    ASSERT_TRUE(cfg);
    auto st = store::Store::Open(core::Context(), a.dbURL());
    ASSERT_TRUE(st) << st.err().Text();
    store::SetMachineSecretKey(cfg->Auth.JWTSecret);
    model::Machine mach;
    mach.Name = "press_1";
    mach.IP = "127.0.0.1";
    mach.Port = portOf(*benchAddr);
    mach.ScanMs = 200;
    mach.Groups = sim::StandardGroups();
    mach.ToIECTypes();
    Err e = (*st)->InTx(core::Context(), [&](store::Tx& tx) -> Err {
      auto id = store::CreateMachine(core::Context(), tx, mach);
      return id ? Err() : id.err();
    });
    (*st)->Close();
    ASSERT_FALSE(e) << e.Text();
  }

  // The first server: prepared, its code printed, the same code again.
  const std::vector<std::string> primaryArgs = {
      "redundancy", "setup-primary", "--config",       a.config(),       "--name",
      "A",          "--partner",     (*lanToB)->URL(), "--sync-partner", (*syncToB)->URL()};
  auto p1 = a.cmd(primaryArgs);
  ASSERT_EQ(p1.code, 0) << p1.out << p1.err;
  EXPECT_NE(p1.out.find("Server A is set up as the first server of the pair."), std::string::npos);
  const std::string key = "Pairing code (type it when asked): ";
  ASSERT_NE(p1.out.find(key), std::string::npos) << p1.out;
  const std::string code = p1.out.substr(p1.out.find(key) + key.size(), 64);
  auto p2 = a.cmd(primaryArgs);
  EXPECT_NE(p2.out.find(key + code + "\n"), std::string::npos) << p2.out;
  {
    auto f = config::Read(a.config());
    ASSERT_TRUE(f);
    f->Redundancy.WarmStandby = true;
    ASSERT_FALSE(config::Save(a.config(), *f));
  }

  // A alone: silent partner on both links, so it takes over and serves.
  a.start();
  ASSERT_TRUE(within(30s, [&] { return a.role() == "active"; })) << a.proc->Err();
  ASSERT_TRUE(within(30s, [&] {
    auto r = api::testing::Fetch(a.web(), {"GET", "/api/v1/health"});
    return r && r->status == 200;
  })) << a.proc->Err();
  {
    std::string body = R"({"username":"admin","password":"pair-trial-pass-1"})";
    auto admin = api::testing::Fetch(a.web(), {"POST", "/api/v1/setup/admin", headers, body});
    ASSERT_TRUE(admin && admin->status == 201) << (admin ? admin->body : admin.err().Text());
    std::string cookie;
    for (std::string_view c : admin->header.Values("Set-Cookie")) {
      if (!cookie.empty()) cookie += "; ";
      cookie += c.substr(0, c.find(';'));
    }
    headers.emplace_back("Cookie", cookie);
  }
  // The tags of the machine, and a data table logging the counter 10 times a second.
  auto tagID = [&](const std::string& tag) -> int64_t {
    auto ids = column(a,
                      "SELECT t.id FROM tags t JOIN machines m ON m.id = t.machine_id WHERE "
                      "m.name = 'press_1' AND t.name = '" +
                          tag + "'");
    return ids && ids->size() == 1 ? ids->front() : 0;
  };
  const int64_t counterTag = tagID("counter"), spTag = tagID("speed_sp");
  ASSERT_NE(counterTag, 0);
  ASSERT_NE(spTag, 0);
  auto table =
      call(a, "POST", "/admin/data-tables",
           R"({"name":"pair_log","intervalMs":100,"columns":[{"tagId":)" +
               std::to_string(counterTag) + R"(},{"tagId":)" + std::to_string(spTag) + "}]}");
  ASSERT_EQ(table.status, 201) << table.body;
  // The speed set-point as the newest row logged it.
  const std::string spSQL =
      "SELECT round(speed_sp)::bigint FROM data.pair_log ORDER BY ts DESC LIMIT 1";
  // Each logged row's time stamp in microseconds, as the table holds it.
  const std::string rowsSQL =
      "SELECT (extract(epoch FROM ts) * 1000000)::bigint FROM data.pair_log ORDER BY ts";

  // The Standby: refused without --yes or with a short code; then seeded from A.
  auto noYes = b.cmd({"redundancy", "setup-standby", "--config", b.config(), "--name", "B",
                      "--partner", (*lanToA)->URL(), "--code", code});
  EXPECT_EQ(noYes.code, 1);
  EXPECT_EQ(noYes.err,
            "error: this replaces this server's database with a copy of the primary's: stop the "
            "Kelvanor service (Tolvane) (systemctl stop tolvane), then run again with --yes\n");
  auto shortCode = b.cmd({"redundancy", "setup-standby", "--config", b.config(), "--name", "B",
                          "--partner", (*lanToA)->URL(), "--code", code.substr(0, 31), "--yes"});
  EXPECT_EQ(shortCode.code, 1);
  EXPECT_NE(shortCode.err.find("error: --name and --code (from setup-primary) are required"),
            std::string::npos)
      << shortCode.err;
  auto seeded =
      b.cmd({"redundancy", "setup-standby", "--config", b.config(), "--name", "B", "--partner",
             (*lanToA)->URL(), "--sync-partner", (*syncToA)->URL(), "--code", code, "--yes"});
  ASSERT_EQ(seeded.code, 0) << seeded.out << seeded.err;
  EXPECT_EQ(seeded.out.find("Warning: the primary runs version"), std::string::npos);
  EXPECT_TRUE(fs::exists(b.pgdata + ".old/PG_VERSION"));
  {
    auto rec = column(b, "SELECT pg_is_in_recovery()::int");
    ASSERT_TRUE(rec) << rec.err().Text();
    EXPECT_EQ(*rec, std::vector<int64_t>{1});
    auto f = config::Read(b.config());
    ASSERT_TRUE(f);
    f->Redundancy.WarmStandby = true;
    ASSERT_FALSE(config::Save(b.config(), *f));
  }
  b.start();
  ASSERT_TRUE(within(30s, [&] { return streamingTo(a, "B") && b.role() == "standby"; }))
      << b.proc->Err();

  // Files A keeps that B copies: written now, looked at once B has pulled.
  const fs::path homeA = a.home.Path(), homeB = b.home.Path();
  const int64_t filesAt = nowMs();
  auto put = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  };
  put(homeA / "reports" / "shift.pdf", "%PDF-1.4 shift report");
  put(homeA / "reports" / "x.pdf.tmp", "half written");
  put(homeA / "backups" / "2026-03-02_020000" / "tolvane.dump", "PGDMP pair backup");
  // When each file first lies on B as on A (size and time to the millisecond).
  const std::vector<std::string> synced = {
      "reports/shift.pdf", "backups/2026-03-02_020000/tolvane.dump", "data/audit.anchor"};
  std::map<std::string, int64_t> arrived;
  std::mutex arrivedMu;
  std::atomic<bool> stopWatch{false};
  std::thread watch([&] {
    auto same = [&](const std::string& rel) {
      std::error_code e1, e2;
      const auto sa = fs::file_size(homeA / rel, e1), sb = fs::file_size(homeB / rel, e2);
      return !e1 && !e2 && sa == sb && modMs(homeA / rel) == modMs(homeB / rel);
    };
    while (!stopWatch.load() && nowMs() - filesAt < 70000) {
      for (const std::string& rel : synced) {
        std::lock_guard lk(arrivedMu);
        if (!arrived.contains(rel) && same(rel)) arrived[rel] = nowMs();
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  joiner watchDone{stopWatch, watch};

  // The Active's view: role, partner, replication, no pending events, the takeover.
  {
    json::value v = status(a);
    ASSERT_TRUE(v.is_object());
    const json::object& o = v.as_object();
    EXPECT_TRUE(o.at("enabled").as_bool());
    const json::object& st = o.at("status").as_object();
    EXPECT_EQ(st.at("self").as_object().at("role").as_string(), "active");
    EXPECT_TRUE(st.at("partnerOk").as_bool());
    EXPECT_EQ(json::serialize(st.at("events")), "[]");
    EXPECT_EQ(history(a, "takeover", "Server A is now Active (term 1): "), 1)
        << json::serialize(o.at("history"));
  }
  // The Standby's answers.
  {
    for (const char* path : {"/api/v1/machines", "/ws/live"}) {
      auto r = api::testing::Fetch(b.web(), {"GET", path});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 503) << path;
      EXPECT_EQ(r->header.Get("Retry-After"), "2");
      EXPECT_EQ(
          r->body,
          R"({"error":{"code":"STANDBY","message":"This is the Standby server B. Use the Active server."}})");
    }
    auto files = api::testing::Fetch(b.web(), {"GET", "/peer/v1/files"});
    ASSERT_TRUE(files);
    EXPECT_EQ(files->status, 403);
    EXPECT_EQ(files->body, "forbidden\n");
    httpc::ClientOptions co;
    co.timeout = 10s;
    co.direct = true;
    co.keepErrorBodies = true;
    httpc::Client client(co);
    auto pairing = redundancy::Call(core::Context(), client, code, "http://" + b.web(),
                                    core::RealClock(), "GET", "/peer/v1/pairing", "");
    ASSERT_FALSE(pairing);
    EXPECT_NE(pairing.err().Text().find("pair with the Active server"), std::string::npos)
        << pairing.err().Text();
  }

  // B's server stopped: one loss; back: one return. B's database link cut for more than
  // 30 s while B runs: one stop of the copy; restored: one "runs again".
  ASSERT_EQ(b.stop(), 0) << b.proc->Err();
  EXPECT_TRUE(within(15s, [&] {
    return history(a, "partner_lost", "The partner server is not answering on any link.") == 1;
  }));
  b.start();
  EXPECT_TRUE(
      within(30s, [&] { return history(a, "partner_back", "Server B answers again.") == 1; }));
  ASSERT_TRUE(within(30s, [&] { return streamingTo(a, "B"); }));
  const int64_t cutAt = nowMs();
  (*dbToA)->SetMode(Proxy::Mode::Refuse);
  EXPECT_TRUE(within(50s, [&] {
    return history(a, "replication",
                   "The database copy to B has stopped: the Standby is out of date.") == 1;
  }));
  EXPECT_GT(nowMs() - cutAt, 30000);
  (*dbToA)->SetMode(Proxy::Mode::Forward);
  EXPECT_TRUE(within(
      30s, [&] { return history(a, "replication", "The database copy to B runs again.") == 1; }));
  EXPECT_EQ(history(a, "partner_lost", ""), 1);
  EXPECT_EQ(history(a, "partner_back", ""), 1);

  // File sync: the files written on A are on B within 35 s of writing (a pull every
  // 30 s, a hash every 5 s), 0600; the anchor A rewrites every minute as well.
  EXPECT_TRUE(
      within(std::chrono::milliseconds(std::max<int64_t>(0, 70000 - (nowMs() - filesAt))), [&] {
        std::lock_guard lk(arrivedMu);
        return arrived.size() == synced.size();
      }));
  stopWatch = true;
  if (watch.joinable()) watch.join();
  for (const std::string& rel : synced) {
    SCOPED_TRACE(rel);
    ASSERT_TRUE(arrived.contains(rel));
    // 30 s between pulls and 5 s between hashes, and the pull's own time.
    if (rel != "data/audit.anchor") {
      EXPECT_LE(arrived[rel] - filesAt, 37000);
    }
    EXPECT_EQ(fs::status(homeB / rel).permissions() & fs::perms::all, fs::perms(0600));
  }
  EXPECT_FALSE(fs::exists(homeB / "reports" / "x.pdf.tmp"));
  // A report deleted on A: B keeps its copy through every later pull.
  fs::remove(homeA / "reports" / "shift.pdf");

  // B's database path frozen for 20 s while A logs, nothing closed, as on a dead
  // network: A's status shows how far B's copy falls behind and says once that it stands
  // still; within three failover time-outs of the heal B holds every row A had logged.
  ASSERT_TRUE(within(30s, [&] { return streamingTo(a, "B"); }));
  {
    const int64_t frozenAt = nowMs();
    (*dbToA)->SetMode(Proxy::Mode::Freeze);
    int64_t lagBytes = 0, lagMs = 0;
    while (nowMs() - frozenAt < 20000) {
      json::value v = status(a);
      if (v.is_object()) {
        const json::object& r = at(v, {"status", "replication"}).as_object();
        lagBytes = std::max(lagBytes, r.at("lagBytes").to_number<int64_t>());
        if (const json::value* ms = r.if_contains("lagMs"))
          lagMs = std::max(lagMs, ms->to_number<int64_t>());
      }
      std::this_thread::sleep_for(500ms);
    }
    auto logged = column(a, rowsSQL);
    (*dbToA)->SetMode(Proxy::Mode::Forward);
    const int64_t healedAt = nowMs();
    ASSERT_TRUE(logged) << logged.err().Text();
    EXPECT_GT(lagBytes, 0);
    EXPECT_GE(lagMs, 10000);
    EXPECT_EQ(history(a, "replication", "The database copy to B has not moved for ", frozenAt), 1);
    const std::set<int64_t> want(logged->begin(), logged->end());
    ASSERT_FALSE(want.empty());
    size_t missing = want.size();
    const bool caughtUp = within(std::chrono::milliseconds(3 * kFailoverMs), [&] {
      auto onB = column(b, rowsSQL);
      if (!onB) return false;
      const std::set<int64_t> have(onB->begin(), onB->end());
      missing = 0;
      for (int64_t t : want) missing += have.contains(t) ? 0 : 1;
      return missing == 0;
    });
    EXPECT_TRUE(caughtUp) << missing << " of " << want.size() << " rows missing on B "
                          << (nowMs() - healedAt) << " ms after the heal";
    EXPECT_TRUE(within(30s, [&] {
      return history(a, "replication", "The database copy to B is moving again.", frozenAt) == 1;
    }));
  }

  // Planned switchover under load: A's rows seen, lines made through the API, device
  // writes.
  ASSERT_TRUE(within(30s, [&] { return streamingTo(a, "B"); }));
  // A's first takeover had an empty buffer: nothing filled.
  EXPECT_EQ(history(a, "gap", ""), 0);
  const int64_t termA = at(status(a), {"status", "self", "term"}).to_number<int64_t>();
  std::set<int64_t> seenOnA;
  std::vector<std::string> madeLines;
  struct write {
    int64_t at;
    int status;
    std::string body;
  };
  std::vector<write> writes;
  std::mutex mu;
  std::atomic<bool> stopLoad{false};
  std::thread load([&] {
    for (int i = 0; !stopLoad.load(); ++i) {
      const int64_t at = nowMs();
      auto line = call(a, "POST", "/admin/lines", fmt::format(R"({{"name":"line {}"}})", i));
      auto wr = call(
          a, "POST", "/admin/test-write",
          fmt::format(R"({{"tagId":{},"value":{},"confirm":true}})", spTag, 10 * (1 + i % 299)));
      std::lock_guard lk(mu);
      if (line.status / 100 == 2) madeLines.push_back(fmt::format("line {}", i));
      writes.push_back({at, wr.status, wr.body});
      std::this_thread::sleep_for(100ms);
    }
  });
  std::thread rows([&] {
    while (!stopLoad.load()) {
      if (auto r = column(a, rowsSQL)) {
        std::lock_guard lk(mu);
        seenOnA.insert(r->begin(), r->end());
      }
      std::this_thread::sleep_for(250ms);
    }
  });
  joiner loadDone{stopLoad, load}, rowsDone{stopLoad, rows};
  std::this_thread::sleep_for(3s);
  auto sw = a.cmd({"redundancy", "switchover", "--config", a.config()});
  const int64_t acceptedAt = nowMs();
  EXPECT_EQ(sw.code, 0) << sw.err;
  EXPECT_EQ(sw.out,
            "Switchover started. The Standby takes over in a few seconds; check with: tolvane "
            "redundancy status\n");
  EXPECT_TRUE(within(30s, [&] { return b.role() == "active" && a.role() == "standby"; }));
  std::this_thread::sleep_for(1s);
  stopLoad = true;
  load.join();
  rows.join();
  ASSERT_TRUE(within(30s, [&] {
    auto r = api::testing::Fetch(b.web(), {"GET", "/api/v1/health"});
    return r && r->status == 200;
  })) << b.proc->Err();
  {
    json::value v = status(b);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(at(v, {"status", "self", "term"}).to_number<int64_t>(), termA + 1);
  }
  EXPECT_NE(a.logs().find("planned switchover: handing over"), std::string::npos);
  {
    auto onB = column(b, rowsSQL);
    ASSERT_TRUE(onB) << onB.err().Text();
    std::map<int64_t, int> count;
    for (int64_t t : *onB) ++count[t];
    std::lock_guard lk(mu);
    ASSERT_FALSE(seenOnA.empty());
    int missing = 0, twice = 0;
    for (int64_t t : seenOnA) missing += count.contains(t) ? 0 : 1;
    for (auto& [t, n] : count) twice += n > 1 ? 1 : 0;
    EXPECT_EQ(missing, 0) << seenOnA.size() << " rows seen on A";
    EXPECT_EQ(twice, 0);
    auto lines = column(b, "SELECT count(*) FROM lines WHERE name LIKE 'line %'");
    ASSERT_TRUE(lines);
    auto wanted = column(b, "SELECT count(*) FROM lines WHERE name IN ('" +
                                fmt::format("{}", fmt::join(madeLines, "','")) + "')");
    ASSERT_TRUE(wanted);
    EXPECT_EQ(wanted->front(), int64_t(madeLines.size()));
    EXPECT_FALSE(madeLines.empty());
    int after = 0;
    int64_t lastWritten = 0;
    for (const write& w : writes) {
      if (w.status == 200) lastWritten = 10 * (1 + (&w - writes.data()) % 299);
      if (w.at <= acceptedAt) continue;
      ++after;
      EXPECT_NE(w.status, 200) << w.body;
      const bool standby =
          w.body.find(
              "This server is the Standby of a redundant pair. Use the Active server to "
              "operate machines.") != std::string::npos ||
          (w.status == 503 && w.body.find(R"("code":"STANDBY")") != std::string::npos);
      EXPECT_TRUE(standby) << w.status << " " << w.body;
    }
    EXPECT_GT(after, 0);
    // What regbench holds, as B polls it: the last write accepted, none refused after it.
    EXPECT_GT(lastWritten, 0);
    EXPECT_TRUE(within(10s,
                       [&] {
                         auto m = column(b, spSQL);
                         return m && m->size() == 1 && m->front() == lastWritten;
                       }))
        << "last accepted write " << lastWritten << ", logged " << [&] {
             auto m = column(b, spSQL);
             return !m ? m.err().Text() : m->empty() ? "nothing" : std::to_string(m->front());
           }();
  }
  // A follows B without saving a diverged copy.
  EXPECT_TRUE(within(60s, [&] { return streamingTo(b, "A"); }));
  EXPECT_FALSE(fs::exists(homeA / "diverged"));

  // Failover: the Active B killed with its database; A takes over within the failover
  // time-out and 10 s, and its warm standby fills the gap.
  ASSERT_TRUE(within(
      30s, [&] { return a.logs().find("warm standby: reading machines") != std::string::npos; }));
  // The old Active keeps out of the Active role for 30 s after handing over.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::max<int64_t>(3000, acceptedAt + 31000 - nowMs())));
  // A signed-in tab's failover ticket from the Active B, to be traded on A after the
  // failover for the same session; the ticket reaches A with the database copy.
  std::string ticket;
  {
    auto t = call(b, "POST", "/auth/failover-ticket");
    ASSERT_EQ(t.status, 200) << t.body;
    auto v = core::ParseJSON(t.body);
    ASSERT_TRUE(v && v->is_object()) << t.body;
    ticket = std::string(v->at("ticket").as_string());
    EXPECT_TRUE(within(10s, [&] {
      auto n = column(a, "SELECT count(*) FROM sessions WHERE failover_hash IS NOT NULL");
      return n && n->size() == 1 && n->front() == 1;
    }));
  }
  const int64_t killedAt = nowMs();
  b.proc->Signal(SIGKILL);
  b.proc->Wait(10s);
  pgha::testing::StopNow(b.cluster());
  const bool served = within(std::chrono::milliseconds(kFailoverMs + 10000), [&] {
    auto r = api::testing::Fetch(a.web(), {"GET", "/api/v1/health"});
    return r && r->status == 200;
  });
  if (!served) {
    within(60s, [&] {
      auto r = api::testing::Fetch(a.web(), {"GET", "/api/v1/health"});
      return r && r->status == 200;
    });
  }
  EXPECT_TRUE(served) << "served after " << (nowMs() - killedAt) << " ms\n"
                      <<
      [&] {
        std::string out, all = a.logs();
        std::istringstream in(all);
        for (std::string l; std::getline(in, l);)
          if (l.find("redundancy") != std::string::npos || l.find("Active") != std::string::npos)
            out += l.substr(0, 400) + "\n";
        return out.substr(out.size() > 12000 ? out.size() - 12000 : 0);
      }();
  ASSERT_TRUE(within(30s, [&] { return a.role() == "active" && status(a).is_object(); }));
  // The ticket B gave opens the same session on A, once; a second use is refused.
  {
    const Headers plain = {{"Content-Type", "application/json"},
                           {"X-Requested-With", "XMLHttpRequest"}};
    const std::string body = R"({"ticket":")" + ticket + R"("})";
    auto in = api::testing::Fetch(a.web(), {"POST", "/api/v1/auth/failover", plain, body});
    ASSERT_TRUE(in) << in.err().Text();
    ASSERT_EQ(in->status, 204) << in->body;
    std::string cookie;
    for (std::string_view c : in->header.Values("Set-Cookie")) {
      if (!cookie.empty()) cookie += "; ";
      cookie += c.substr(0, c.find(';'));
    }
    Headers withCookie = plain;
    withCookie.emplace_back("Cookie", cookie);
    auto me = api::testing::Fetch(a.web(), {"GET", "/api/v1/auth/me", withCookie, ""});
    ASSERT_TRUE(me) << me.err().Text();
    EXPECT_EQ(me->status, 200) << me->body;
    EXPECT_NE(me->body.find(R"("username":"admin")"), std::string::npos) << me->body;
    auto again = api::testing::Fetch(a.web(), {"POST", "/api/v1/auth/failover", plain, body});
    ASSERT_TRUE(again) << again.err().Text();
    EXPECT_EQ(again->status, 401) << again->body;
  }
  int64_t takeoverMs = 0;
  {
    json::value v = status(a);
    for (const json::value& e : at(v, {"history"}).as_array()) {
      const json::object& o = e.as_object();
      if (o.at("kind").as_string() != "takeover") continue;
      auto t = core::ParseTime(std::string(o.at("at").as_string()));
      ASSERT_TRUE(t);
      takeoverMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
      break;  // newest first
    }
    EXPECT_GT(takeoverMs, killedAt);
    EXPECT_EQ(history(a, "gap", "Filled the gap in data logging with ", killedAt), 1)
        << json::serialize(at(v, {"history"}));
  }
  {
    auto onA = column(a, rowsSQL);
    ASSERT_TRUE(onA) << onA.err().Text();
    std::set<int64_t> unique(onA->begin(), onA->end());
    EXPECT_EQ(unique.size(), onA->size()) << "a timestamp twice";
    int64_t prev = 0, hole = 0;
    for (int64_t us : *onA) {
      const int64_t t = us / 1000;
      if (t < killedAt - 3000 || t > takeoverMs) continue;
      if (prev) hole = std::max(hole, t - prev);
      prev = t;
    }
    EXPECT_GT(prev, 0);
    EXPECT_LE(hole, 2000) << "longest hole between " << killedAt - 3000 << " and " << takeoverMs;
  }

  // B back: Standby, its database saved, then following A and streaming again.
  b.start();
  EXPECT_TRUE(within(90s, [&] { return streamingTo(a, "B"); })) << b.proc->Err();
  EXPECT_EQ(b.role(), "standby");
  const std::string logsB = b.logs();
  EXPECT_NE(logsB.find("Before rejoining the Active, this server saved what its database held"),
            std::string::npos);
  EXPECT_NE(logsB.find("(1 database(s); restore with pg_restore to recover rows)."),
            std::string::npos);
  {
    int saved = 0;
    if (fs::exists(homeB / "diverged"))
      for (const auto& e : fs::directory_iterator(homeB / "diverged"))
        saved += fs::exists(e.path() / "tolvane.dump") ? 1 : 0;
    EXPECT_EQ(saved, 1);
  }

  EXPECT_TRUE(fs::exists(homeB / "reports" / "shift.pdf"));

  // One link each, single-link failover off: cut both ways, B stays Standby.
  ASSERT_EQ(b.stop(), 0);
  ASSERT_EQ(a.stop(), 0);
  for (server* s : {&a, &b}) {
    auto f = config::Read(s->config());
    ASSERT_TRUE(f);
    f->Redundancy.PartnerURLs.resize(1);
    ASSERT_FALSE(config::Save(s->config(), *f));
  }
  a.start();
  b.start();
  ASSERT_TRUE(within(60s, [&] { return a.role() == "active" && b.role() == "standby"; }));
  (*lanToA)->SetMode(Proxy::Mode::BlackHole);
  (*lanToB)->SetMode(Proxy::Mode::BlackHole);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kFailoverMs + 2000));
  EXPECT_EQ(b.role(), "standby");
  EXPECT_EQ(a.role(), "active");
  (*lanToA)->SetMode(Proxy::Mode::Forward);
  (*lanToB)->SetMode(Proxy::Mode::Forward);

  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace
}  // namespace kel
