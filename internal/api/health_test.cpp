/*
 * Exercises health collection, the two HTTP answers built on it and the metrics text, comparing
 * exact warnings, key order and output lines. Site holds a server on a manual clock with in-memory
 * sessions and fake system figures; a test fills its deps, calls build(), then either calls
 * collectHealth directly or sends requests through the mounted handler. The writers WriteJSON and
 * MetricsText are also fed hand-made records, with no server involved. Tests on a plain Site have
 * no store, so there the database counts as unreachable and the state is degraded. The HealthDB
 * fixture adds a real PostgreSQL store for the ok and warning states and for the sign-in count.
 */
#include "internal/api/health.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/live/live.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/services/services.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"
#include "internal/sysinfo/fake.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;
using testing::MemorySessions;
using testing::RequestSpec;

// Compared word for word with what collectHealth reports, so a change of wording there has to be
// made here too.
const std::string kDBWarning =
    "The database is not reachable. Live values and control keep working; configuration changes "
    "are paused.";

// Hands back whatever the test put in its public fields. The routes keep only a pointer to it, so
// a field changed after build() still shows in the next collection, unlike a change to Site::deps.
class FakeTables final : public HealthTables {
 public:
  std::vector<TableStatus> tables;
  std::optional<BufferHealth> buffer;
  bool paused = false;
  std::vector<TableStatus> Status() const override { return tables; }
  std::optional<BufferHealth> Buffer() const override { return buffer; }
  bool Paused() const override { return paused; }
};

// The lists go out exactly as the test filled them; the ordering by hold id and tag id that the
// interface promises is up to the test.
class FakeWrites final : public HealthWrites {
 public:
  std::vector<HoldInfo> holds;
  std::vector<ReleaseFailure> failures;
  bool enabled = true;

  std::vector<HoldInfo> Holds() override { return holds; }
  std::vector<ReleaseFailure> ReleaseFailures() override { return failures; }
  bool Enabled() override { return enabled; }
};

// A server over in-memory sessions with the health routes mounted; deps are filled by
// the test before build().
struct Site {
  // Declaration order matters here: tokens and sessions are built from clock, and srv is given
  // pointers to all three, so they come first and are destroyed after it. routes follows srv and
  // sys for the same reason.
  core::ManualClock clock;
  auth::Tokens tokens{"test-secret", clock};
  MemorySessions sessions{clock};
  std::unique_ptr<Server> srv;
  sysinfo::FakeSource sys;
  // Copied into the routes by build(). An entry set afterwards has no effect until build() runs
  // again.
  HealthDeps deps;
  std::unique_ptr<HealthRoutes> routes;
  // Empty until build() has run; get() sends its requests through it.
  Handler root;
  int64_t nextUser = 1;

  // The default start is 2026-01-01T00:00:00Z, the moment that the expected JSON times are written
  // against. HealthDB passes the real time instead.
  explicit Site(core::WallTime start = core::WallTime(std::chrono::seconds(1767225600)))
      : clock(start) {
    ServerDeps d;
    d.tokens = &tokens;
    d.sessions = &sessions;
    d.clock = &clock;
    d.limits = {1e6, 1e6};
    srv = NewServer(std::move(d));
    deps.server = srv.get();
    deps.build = {"1.4.2", "abc123", "2026-11-02"};
    deps.site = "Riverside";
    // Left null, this would mean the real machine, and the disk and memory figures would change
    // from run to run.
    deps.system = &sys;
    // Without this function the count comes from the whole process, where faults recovered
    // elsewhere in the same test run would add a warning. Zero keeps the warning list predictable.
    deps.panics = [] { return uint64_t{0}; };
    sys.SetSelf(std::nullopt, 3 * 1048576 + 524288);  // 3.5 MiB
  }

  // Call this after deps is complete and before the first request. It hands the routes their copy
  // of deps, collects their handlers in a RouteSet and lets the server mount them.
  void build() {
    routes = std::make_unique<HealthRoutes>(deps);
    RouteSet set;
    routes->Register(set);
    root = srv->Routes(nullptr, set.Hooks());
  }

  // A signed-in user with that role; gives the Cookie header.
  std::string signIn(std::string role, bool mustChange = false) {
    User u;
    u.ID = nextUser++;
    u.Username = "u" + std::to_string(u.ID);
    u.Role = std::move(role);
    u.MustChangePassword = mustChange;
    sessions.PutUser(u);
    // 48 copies of one letter chosen by the user id: user 1 gets all b, user 2 all c. Each user of
    // a test thus has a session id of its own, and the letters last for 25 users.
    std::string sid(48, static_cast<char>('a' + u.ID));
    core::WallTime now = clock.Now();
    // The stored session and the token below carry the same id, user and expiry, 12 hours from the
    // manual clock's present. Advancing the clock further than that in a test would outlive the
    // sign-in.
    sessions.PutSession({sid, u.ID, now, now, now + 12h});
    return "tolvane_session=" + *tokens.Issue(sid, u.ID, now + 12h);
  }

  // The default remote address is loopback so that /metrics answers; a test of refused callers
  // passes another one. An empty cookie sends no Cookie header at all, which is the case of a
  // caller without a session.
  Response get(std::string path, std::string cookie = {}, std::string remote = "127.0.0.1:5000") {
    RequestSpec s{"GET", "/api/v1" + path};
    if (!cookie.empty()) s.headers.push_back({"Cookie", cookie});
    s.remoteAddr = std::move(remote);
    return testing::Serve(root, s);
  }
  Response post(std::string path, std::string body, std::string cookie) {
    RequestSpec s{"POST", "/api/v1" + path};
    s.headers = {{"X-Requested-With", "test"}, {"Content-Type", "application/json"}};
    if (!cookie.empty()) s.headers.push_back({"Cookie", cookie});
    s.body = std::move(body);
    return testing::Serve(root, s);
  }
};

boost::json::object json(const Response& w) { return boost::json::parse(w.Body()).as_object(); }

// Boost.JSON objects iterate in insertion order, so comparing this list checks the order in which
// the fields were written as well as their presence.
std::vector<std::string> keys(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

std::vector<std::string> warnings(const HealthResponse& h) { return h.warnings; }

TEST(Health, OnlyAdministratorsGetTheWholeRecord) {
  Site s;
  s.build();
  // The server already exists at this point, so its uptime becomes 90.7 s. The fraction serves two
  // checks: uptimeSeconds must come out as 90, while serverTime must keep the 700 ms to equal the
  // clock.
  s.clock.Advance(90s + 700ms);
  const std::vector<std::string> shortKeys = {"status", "build", "database", "serverTime"};
  // An unreadable token is treated like no session: the caller gets the short answer with 200, not
  // a refusal. The two administrators differ only in the pending password change, which alone is
  // enough to withhold the full record.
  struct Case {
    const char* name;
    std::string cookie;
    bool full;
  } cases[] = {
      {"no session", "", false},
      {"bad token", "tolvane_session=abc.def", false},
      {"supervisor", s.signIn("supervisor"), false},
      {"admin who must change the password", s.signIn("admin", true), false},
      {"admin", s.signIn("admin"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = s.get("/health", c.cookie);
    EXPECT_EQ(w.Status(), 200) << "degraded is still 200";
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    auto o = json(w);
    if (!c.full) {
      EXPECT_EQ(keys(o), shortKeys);
    } else {
      EXPECT_EQ(keys(o), (std::vector<std::string>{"status", "site", "build", "uptimeSeconds",
                                                   "serverTime", "database", "machines", "tables",
                                                   "holds", "wsClients", "writesEnabled", "memMb",
                                                   "failedLoginsLastHour", "warnings"}));
      EXPECT_EQ(o.at("site").as_string(), "Riverside");
      EXPECT_EQ(o.at("uptimeSeconds").as_int64(), 90) << "cut, not rounded";
      // SetSelf was given 3670016 bytes, and 3670016 / 1048576 = 3.5, so memMb counts units of
      // 1048576 bytes.
      EXPECT_EQ(o.at("memMb").as_double(), 3.5);
      EXPECT_EQ(o.at("machines").as_array().size(), 0u);
    }
    EXPECT_EQ(o.at("status").as_string(), "degraded");
    EXPECT_EQ(o.at("database").as_string(), "error");
    EXPECT_EQ(boost::json::serialize(o.at("build")),
              R"({"version":"1.4.2","commit":"abc123","buildDate":"2026-11-02"})");
    auto t = core::ParseTime(o.at("serverTime").as_string());
    ASSERT_TRUE(t) << o.at("serverTime");
    EXPECT_EQ(*t, s.clock.Now());
  }
}

// Triggers nearly every warning at once to pin their order. The machine in state unknown and the
// table in state error are there too and add no warning of their own. The missing store makes the
// state degraded, which outranks all the findings that would only make it a warning.
TEST(Health, EveryFindingInTheOrderOfTheChecks) {
  Site s;
  FakeTables tables;
  tables.tables = {{1, "line1", "logging", 42, core::WallTime(1767225600s), ""},
                   {2, "oven", "error", 0, std::nullopt, "relation missing"}};
  // In field order: 4096 bytes, 5 rows, 1 batch, 2 pending, 0 dropped, 3 spilled. The warning
  // quotes the 5 buffered rows, not the 2 still in memory.
  tables.buffer = BufferHealth{4096, 5, 1, 2, 0, 3};
  tables.paused = true;
  FakeWrites writes;
  writes.enabled = false;
  writes.failures = {
      {7, "Line1.Valve", "Valve V1 may still be open.", core::WallTime(1767225600s)}};
  writes.holds = {
      {"h-1", "anna", "Line1.Jog", core::WallTime(1767225600s), core::WallTime(1767225601s)}};
  live::Cache cache(s.clock);
  // Ids follow the order of insertion, in which Press 2 comes before Oven. The warnings and the
  // machines list are expected in name order instead, so an order by id would fail the test.
  int64_t id = 1;
  for (auto [name, state] : {std::pair{"Press 2", "offline"}, std::pair{"Oven", "offline"},
                             std::pair{"Press 1", "online"}, std::pair{"Mixer", "unknown"}}) {
    cache.SetMachine(live::Machine{id, name, std::nullopt, 1000, {}});
    live::Status st;
    st.Status = state;
    cache.Update(id++, {}, st);
  }
  s.sys.SetDisk(sysinfo::Disk{1000, 200});  // exactly 80 %
  services::Manager mgr(
      core::Logger(core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error)),
      nullptr);
  // Each service just waits on its context and so keeps running until it is stopped. polling is
  // never stopped and must not appear among the warnings; pumps has no label and must appear under
  // its id.
  for (const char* sid : {"polling", "reports", "energy", "pumps"})
    ASSERT_FALSE(mgr.Add(sid, [](const core::Context& c) { c.Wait(); }));
  for (const char* sid : {"reports", "energy", "pumps"}) ASSERT_FALSE(mgr.Stop(sid, "admin"));

  s.deps.tables = &tables;
  s.deps.writes = &writes;
  s.deps.cache = &cache;
  s.deps.services = &mgr;
  s.deps.dataDir = "/data";
  s.deps.panics = [] { return uint64_t{2}; };
  s.deps.broker = [] { return broker::Health{true, "127.0.0.1:1883", 3}; };
  // The runtime name wins over Riverside, and the surrounding spaces and tab are trimmed: the
  // record is expected to say North Hall.
  s.deps.siteName = [] { return std::string("  North Hall \t"); };
  s.build();

  HealthResponse h = s.routes->collectHealth(core::Context::Background());
  EXPECT_EQ(h.status, "degraded");
  EXPECT_EQ(warnings(h), (std::vector<std::string>{
                             "5 rows wait in the disk buffer for the database.",
                             "Machine Oven is offline.",
                             "Machine Press 2 is offline.",
                             "Valve V1 may still be open.",
                             "Control is disabled (writes kill switch).",
                             "The disk is 80 % full.",
                             "Data-table logging is paused because the disk is almost full.",
                             kDBWarning,
                             "2 internal error(s) were recovered and the affected task "
                             "restarted. Download diagnostics and send them to support.",
                             "Scheduled reports stopped by admin.",
                             "Energy monitoring stopped by admin.",
                             "pumps stopped by admin.",
                         }));

  Response w = s.get("/health", s.signIn("admin"));
  auto o = json(w);
  // The 14 keys of the bare record plus the five optional ones, broker, buffer, releaseFailed,
  // loggingPaused and disk, each at its fixed place.
  EXPECT_EQ(keys(o), (std::vector<std::string>{
                         "status", "site", "build", "uptimeSeconds", "serverTime", "database",
                         "broker", "machines", "tables", "buffer", "holds", "releaseFailed",
                         "loggingPaused", "wsClients", "writesEnabled", "disk", "memMb",
                         "failedLoginsLastHour", "warnings"}));
  EXPECT_EQ(o.at("site").as_string(), "North Hall");
  EXPECT_EQ(boost::json::serialize(o.at("broker")),
            R"({"running":true,"tcpListen":"127.0.0.1:1883","clients":3})");
  EXPECT_EQ(boost::json::serialize(o.at("tables")),
            R"([{"id":1,"name":"line1","status":"logging","rowsWritten":42,)"
            R"("lastInsert":"2026-01-01T00:00:00Z"},{"id":2,"name":"oven","status":"error",)"
            R"("rowsWritten":0,"lastInsert":null,"lastError":"relation missing"}])");
  EXPECT_EQ(
      boost::json::serialize(o.at("buffer")),
      R"({"bytes":4096,"rows":5,"batches":1,"pendingRows":2,"droppedRows":0,"spilledRows":3})");
  EXPECT_EQ(boost::json::serialize(o.at("holds")),
            R"([{"holdId":"h-1","user":"anna","tag":"Line1.Jog","since":"2026-01-01T00:00:00Z",)"
            R"("deadline":"2026-01-01T00:00:01Z"}])");
  EXPECT_EQ(boost::json::serialize(o.at("releaseFailed")),
            R"([{"tagId":7,"tag":"Line1.Valve","text":"Valve V1 may still be open.",)"
            R"("since":"2026-01-01T00:00:00Z"}])");
  EXPECT_EQ(boost::json::serialize(o.at("disk")),
            R"({"totalBytes":1000,"freeBytes":200,"usedPercent":80})");
  auto ms = o.at("machines").as_array();
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[0].at("machine").as_string(), "Mixer") << "name order of the snapshot";
  EXPECT_EQ(o.at("loggingPaused").as_bool(), true);
  EXPECT_EQ(o.at("writesEnabled").as_bool(), false);
}

// A sample of the table, plus pumps as an id it lacks, which comes back unchanged.
TEST(Health, ServiceLabels) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"polling", "Data collection"},
      {"reports", "Scheduled reports"},
      {"updates", "Software updates"},
      {"maintenance", "Maintenance plans"},
      {"energy", "Energy monitoring"},
      {"control", "Control"},
      {"all", "All services"},
      {"pumps", "pumps"},
      {"", ""},
  };
  for (const auto& [id, label] : cases) EXPECT_EQ(serviceLabel(id), label) << id;
}

// The limit is inclusive and tested on the unrounded figure: 201 of 1000 free gives 79.9 and no
// warning, 200 free gives 80 and a warning. A size of 0 yields 0 percent rather than a division by
// zero. A failed query leaves the disk out quietly, and without a data folder even a full disk
// goes unreported.
TEST(Health, DiskFigures) {
  struct Case {
    const char* name;
    Result<sysinfo::Disk> disk;
    std::string dataDir;
    std::optional<double> used;  // none: no disk key
    bool warned;
  } cases[] = {
      {"79.9 %", sysinfo::Disk{1000, 201}, "/d", 79.9, false},
      {"80 %", sysinfo::Disk{1000, 200}, "/d", 80, true},
      {"full", sysinfo::Disk{1000, 0}, "/d", 100, true},
      {"no size", sysinfo::Disk{0, 0}, "/d", 0, false},
      {"query fails", kel::Err::New("statvfs: permission denied"), "/d", std::nullopt, false},
      {"no data folder", sysinfo::Disk{1000, 0}, "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site s;
    s.sys.SetDisk(c.disk);
    s.deps.dataDir = c.dataDir;
    s.build();
    HealthResponse h = s.routes->collectHealth(core::Context::Background());
    // Stops the test on a mismatch, because the next check dereferences h.disk whenever a figure
    // is expected.
    ASSERT_EQ(h.disk.has_value(), c.used.has_value());
    if (c.used) {
      EXPECT_NEAR(h.disk->usedPercent, *c.used, 1e-9);
    }
    bool warned = false;
    // Looks only for the disk warning, since every case here also carries the one about the
    // missing database.
    for (const std::string& w : h.warnings) warned = warned || w.starts_with("The disk is");
    EXPECT_EQ(warned, c.warned);
  }
}

TEST(Health, ShortAnswerAndPartsLeftOut) {
  HealthResponse h;
  h.serverTime = core::WallTime(1767225600s);
  std::string out;
  core::JsonWriter j(out);
  WriteJSON(j, h);
  auto o = boost::json::parse(out).as_object();
  for (const char* k : {"broker", "buffer", "releaseFailed", "loggingPaused", "disk"})
    EXPECT_FALSE(o.contains(k)) << k;
  for (const char* k : {"machines", "tables", "holds", "warnings"})
    EXPECT_EQ(boost::json::serialize(o.at(k)), "[]") << k;
  // A double without a fraction is written as a bare 0, which Boost.JSON parses as an integer. The
  // 3.5 in the administrator test is read with as_double for the opposite reason.
  EXPECT_EQ(o.at("memMb").as_int64(), 0);
}

// Compares the whole text, so family order, help lines, number format and final line feed are all
// fixed. 123.456 is shortened to 123.5, and an unknown machine counts as not online.
TEST(Metrics, ExactText) {
  HealthResponse h;
  h.database = "error";
  h.uptimeSeconds = 3600;
  h.wsClients = 4;
  h.holds.resize(2);
  h.memMb = 123.456;
  h.buffer = BufferHealth{0, 17, 0, 0, 0, 0};
  auto machine = [](std::string name, std::string status, int64_t latency, int64_t overruns) {
    live::Status m;
    m.Machine = std::move(name);
    m.Status = std::move(status);
    m.LatencyMs = latency;
    m.Overruns = overruns;
    return m;
  };
  // Given out of order, with a backslash, quotes and a line feed in the names to check label
  // escaping. The output is sorted by bytes, so the capital A comes first; ignoring case would put
  // the name with the line feed ahead, as that byte (10) is lower than a space (32).
  h.machines = {machine("b\\2", "offline", 0, 9), machine("A \"1\"", "online", 12, 0),
                machine("a\n", "unknown", 5, 1)};
  EXPECT_EQ(MetricsText(h),
            "# HELP tolvane_up 1 when the database is reachable\n"
            "# TYPE tolvane_up gauge\n"
            "tolvane_up 0\n"
            "# HELP tolvane_uptime_seconds Seconds since start\n"
            "# TYPE tolvane_uptime_seconds gauge\n"
            "tolvane_uptime_seconds 3600\n"
            "# HELP tolvane_ws_clients Connected runtime clients\n"
            "# TYPE tolvane_ws_clients gauge\n"
            "tolvane_ws_clients 4\n"
            "# HELP tolvane_holds Active momentary holds\n"
            "# TYPE tolvane_holds gauge\n"
            "tolvane_holds 2\n"
            "# HELP tolvane_mem_mb Memory held from the OS\n"
            "# TYPE tolvane_mem_mb gauge\n"
            "tolvane_mem_mb 123.5\n"
            "# HELP tolvane_buffer_rows Rows waiting in the disk buffer\n"
            "# TYPE tolvane_buffer_rows gauge\n"
            "tolvane_buffer_rows 17\n"
            "# HELP tolvane_machine_online 1 when the machine is online\n"
            "# TYPE tolvane_machine_online gauge\n"
            "tolvane_machine_online{machine=\"A \\\"1\\\"\"} 1\n"
            "tolvane_machine_online{machine=\"a\\n\"} 0\n"
            "tolvane_machine_online{machine=\"b\\\\2\"} 0\n"
            "# HELP tolvane_machine_latency_ms Last read latency\n"
            "# TYPE tolvane_machine_latency_ms gauge\n"
            "tolvane_machine_latency_ms{machine=\"A \\\"1\\\"\"} 12\n"
            "tolvane_machine_latency_ms{machine=\"a\\n\"} 5\n"
            "tolvane_machine_latency_ms{machine=\"b\\\\2\"} 0\n"
            "# HELP tolvane_machine_overruns_total Scan overruns\n"
            "# TYPE tolvane_machine_overruns_total counter\n"
            "tolvane_machine_overruns_total{machine=\"A \\\"1\\\"\"} 0\n"
            "tolvane_machine_overruns_total{machine=\"a\\n\"} 1\n"
            "tolvane_machine_overruns_total{machine=\"b\\\\2\"} 9\n");
}

// The caller's address alone decides: no cookie is sent in either loop. Private and link-local
// addresses are refused like any other remote one, with or without a port.
TEST(Metrics, LoopbackCallersOnly) {
  Site s;
  s.build();
  for (const char* far : {"192.168.1.5:40000", "[fe80::1]:40000", "10.0.0.1"}) {
    Response w = s.get("/metrics", "", far);
    EXPECT_EQ(w.Status(), 403) << far;
    EXPECT_NE(w.Body().find("\"message\":\"Metrics are available on this PC only.\""),
              std::string::npos);
  }
  for (const char* near : {"127.0.0.1:40000", "[::1]:40000"}) {
    Response w = s.get("/metrics", "", near);
    ASSERT_EQ(w.Status(), 200) << near;
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; version=0.0.4");
    // Without machines or buffer: five families, then the machine families' headers.
    EXPECT_TRUE(w.Body().starts_with("# HELP tolvane_up 1 when the database is reachable\n"));
    // With no buffer the whole family is left out, header lines included, whereas the machine
    // families keep their headers even without machines.
    EXPECT_EQ(w.Body().find("tolvane_buffer_rows"), std::string::npos);
    EXPECT_TRUE(
        w.Body().ends_with("# HELP tolvane_machine_overruns_total Scan overruns\n"
                           "# TYPE tolvane_machine_overruns_total counter\n"));
  }
}

// Ready is true only if Register used the handler name that the route list gives. Were both names
// missing from the list, the loop would check nothing, so the requests that follow confirm that
// both routes really answer.
TEST(Health, HandlersCarryTheRouteListNames) {
  Site s;
  s.build();
  RouteSet set;
  s.routes->Register(set);
  for (const RouteSpec& r : RouteList())
    if (r.handler == "health" || r.handler == "metrics") {
      EXPECT_TRUE(set.Ready(r)) << r.handler;
    }
  s.root = s.srv->Routes(nullptr, set.Hooks());
  EXPECT_EQ(s.get("/health").Status(), 200);
  EXPECT_EQ(s.get("/metrics", "", "192.168.1.5:4000").Status(), 403);
  EXPECT_EQ(s.get("/metrics").Status(), 200);
}

// --- Against the run's PostgreSQL -------------------------------------------------

class HealthDB : public pgtest::DBTest {
 protected:
  // Real time, so the rows' times and the server's clock agree.
  std::unique_ptr<Site> site;

  void SetUp() override {
    pgtest::DBTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // code would go on to use st although it may not have been set.
    if (HasFatalFailure()) return;
    site = std::make_unique<Site>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    site->deps.store = st.get();
  }

  // The clock stands still at the given time, so all n rows are dated exactly then, whatever the
  // real time is.
  void failedLogins(int n, core::WallTime at) {
    core::ManualClock when(at);
    for (int i = 0; i < n; ++i) {
      store::AuditEvent ev;
      ev.Username = "mallory";
      ev.Action = "login_failed";
      ev.Entity = "user";
      ASSERT_FALSE(store::AppendAudit(ctx, pool(), ev, when));
    }
  }
};

// Pins both the one-hour window and the threshold of 20. Were the five old rows counted, the first
// collection would find 24 and warn; it must find 19 and stay ok. One more row then brings the
// count to 20.
TEST_F(HealthDB, FailedSignInsOfTheLastHour) {
  core::WallTime now = site->clock.Now();
  failedLogins(5, now - 2h);  // too old to count
  failedLogins(19, now - 59min);
  site->build();
  HealthResponse h = site->routes->collectHealth(ctx);
  EXPECT_EQ(h.status, "ok");
  EXPECT_EQ(h.database, "ok");
  EXPECT_EQ(h.failedLogins, 19);
  // The message part is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(h.warnings.empty()) << h.warnings.front();

  failedLogins(1, now);
  h = site->routes->collectHealth(ctx);
  EXPECT_EQ(h.status, "warning");
  EXPECT_EQ(h.failedLogins, 20);
  EXPECT_EQ(warnings(h),
            std::vector<std::string>{"20 failed sign-ins in the last hour. Check the audit log."});
}

// One machine offline lowers the state to warning, not degraded. The up metric stays 1 because it
// follows the database alone.
TEST_F(HealthDB, OneOfflineMachineIsAWarning) {
  live::Cache cache(site->clock);
  cache.SetMachine(live::Machine{1, "Press", std::nullopt, 1000, {}});
  live::Status st;
  st.Status = "offline";
  cache.Update(1, {}, st);
  site->deps.cache = &cache;
  site->build();
  HealthResponse h = site->routes->collectHealth(ctx);
  EXPECT_EQ(h.status, "warning");
  EXPECT_EQ(warnings(h), std::vector<std::string>{"Machine Press is offline."});
  EXPECT_NE(MetricsText(h).find("tolvane_up 1\n"), std::string::npos);
}

// The 25 failed sign-ins would be enough for a warning, but with the pool closed they cannot be
// counted. The count stays 0 and the database warning stands alone.
TEST_F(HealthDB, StoppedDatabase) {
  failedLogins(25, site->clock.Now());
  site->build();
  st->Pool().Close();  // every later query fails as an unreachable database
  HealthResponse h = site->routes->collectHealth(ctx);
  EXPECT_EQ(h.status, "degraded");
  EXPECT_EQ(h.database, "error");
  EXPECT_EQ(h.failedLogins, 0);
  EXPECT_EQ(warnings(h), std::vector<std::string>{kDBWarning});
  EXPECT_NE(MetricsText(h).find("tolvane_up 0\n"), std::string::npos);
  Response w = site->get("/health");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(json(w).at("status").as_string(), "degraded");
}

}  // namespace
}  // namespace kel::api
