// The real program against the run's PostgreSQL (KEL_TEST_PG): its command line, its
// exit codes, and a server run with a simulated machine on loopback ports, read by
// Debian's mosquitto_sub, stopped by SIGTERM and killed with SIGKILL.
#include <gmock/gmock.h>

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/tolvane/testproc_test.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/config/config.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/platform/modbus/client.hpp"
#include "internal/sim/server.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/events.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/migrate.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Checks the built program from outside: each test runs it through cmd() or start() and judges
// exit codes, printed text, files in its home folder, database rows or MQTT messages. Tests that
// need a database set dbURL first, because env() passes the address on only when it is set. cmd()
// waits for a command to end, while a server from start() needs serving() before it is asked
// anything, and a signal with Wait() to end it. Store calls in the tests open the same database
// directly, to prepare rows or to see what a command left.
TEST_F(Tolvane, CommandLineWithoutDatabase) {
  done none = cmd({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("Kelvanor\n\nUsage:\n  tolvane run")) << none.err;

  // Without a command the usage goes to the error stream with exit code 2, whereas an unknown word
  // counts as a failed command, exit code 1.
  done unknown = cmd({"frobnicate"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_TRUE(unknown.err.ends_with("error: unknown command \"frobnicate\"\n")) << unknown.err;

  done version = cmd({"version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_THAT(version.out,
              MatchesRegex("tolvane [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit [0-9a-f]{7}, built "
                           "[0-9]{4}-[0-9-]{5}T[0-9:]{8}Z\\)\n"));

  done help = cmd({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Kelvanor\n")) << help.out;
}

// The update helper as the update manager starts it: the staged setup program checked
// and run, its report left in the updates folder. The install record names another
// version, so no program files are saved and no health check waits.
TEST_F(Tolvane, UpdateRunReportsTheSetup) {
  const fs::path dir = home / "updates";
  const fs::path run = dir / ".staged" / "run-1";
  fs::create_directories(run);
  fs::copy_file(KEL_FAKE_SETUP, run / "Kelvanor-Setup.exe");
  // Makes the copied setup program end with code 2, which the report must repeat.
  std::ofstream(run / "setup-exit") << 2;
  // The record's 9.9.9 differs from the --to below; the report and the log's name must follow the
  // argument, 1.2.0.
  std::ofstream(dir / "pending.json") << R"({"from":"1.0.0","to":"9.9.9","file":"x.exe"})";
  std::ifstream in(run / "Kelvanor-Setup.exe", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  unsigned char sum[32];
  unsigned int n = 0;
  const std::string data = bytes.str();
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02X}", sum[i]);
  done d = cmd({"update-run", "--installer", (run / "Kelvanor-Setup.exe").string(), "--dir",
                dir.string(), "--to", "1.2.0", "--sha256", hex});
  // The helper did its work and left a report, so it exits with 0 although the setup ended with 2.
  EXPECT_EQ(d.code, 0) << d.err;
  std::ifstream rin(dir / "result.json");
  std::stringstream report;
  report << rin.rdbuf();
  const std::string log = (dir / "update-1.2.0.log").string();
  EXPECT_THAT(report.str(),
              MatchesRegex(R"(\{"to":"1\.2\.0","exitCode":2,"message":"The installer stopped )"
                           R"(with code 2\. Kelvanor stays on the installed version\. Details )"
                           R"(are in [^"]*update-1\.2\.0\.log\.","at":"[^"]+"\})"));
  std::ifstream lin(log);
  std::string logged;
  std::getline(lin, logged);
  EXPECT_EQ(logged, "setup ran");
  std::ifstream cin(run / "setup-calls");
  std::string call;
  std::getline(cin, call);
  EXPECT_EQ(call, "Kelvanor-Setup.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /LOG=" + log);
}

TEST_F(Tolvane, MigrateAnEmptyDatabase) {
  auto db = pgtest::EmptyDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  done m = cmd({"migrate", "extra", "words"});
  EXPECT_EQ(m.code, 0) << m.err;
  EXPECT_EQ(m.out, "Database is up to date.\n");
  auto st = store::Store::Open(core::Context(), dbURL);
  ASSERT_TRUE(st);
  auto hist = store::MigrationHistory(core::Context(), (*st)->Pool());
  ASSERT_TRUE(hist);
  EXPECT_GT(hist->size(), 10u);
  (*st)->Close();
  // The first command made the configuration with its secrets.
  EXPECT_TRUE(fs::exists(home / "config.yaml"));
}

// The steps build on each other: the reset writes the single audit row that the verify runs count,
// and that row is the one changed at the end. A reset of an unknown user and the verify runs must
// add none.
TEST_F(Tolvane, MaintenanceCommands) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  const core::Context ctx;
  auto st = store::Store::Open(ctx, dbURL);
  ASSERT_TRUE(st);
  store::Pool& pool = (*st)->Pool();
  auto u =
      store::CreateUser(ctx, pool, {.Username = "Alice", .PasswordHash = "x", .Role = "admin"});
  ASSERT_TRUE(u) << u.err().Text();
  ASSERT_FALSE(store::CreateSession(ctx, pool, std::string(48, 'a'), u->ID,
                                    core::RealClock().Now() + 1h, "127.0.0.1"));

  // The name is given in lower case but stored as "Alice": the lookup ignores case and the output
  // shows the stored spelling.
  done reset = cmd({"reset-admin-password", "alice"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_THAT(reset.out, MatchesRegex("New password for Alice: [A-Za-z0-9]{14}\n\\(It must be "
                                      "changed at the next sign-in.\\)\n"));
  auto after = store::GetUser(ctx, pool, u->ID);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->MustChangePassword);
  EXPECT_TRUE(after->PasswordHash.starts_with("$argon2id$"));
  // The reset ended the user's session, so an old sign-in does not outlive the password.
  auto gone = store::GetSessionUser(ctx, pool, std::string(48, 'a'));
  EXPECT_FALSE(gone);
  auto audit = store::ListAudit(ctx, pool, {.Action = "password_reset"});
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->Entries.size(), 1u);
  EXPECT_EQ(audit->Entries[0].Username, "cli");
  EXPECT_EQ(audit->Entries[0].Details, R"({"username":"Alice"})");

  done nobody = cmd({"reset-admin-password", "bob"});
  EXPECT_EQ(nobody.code, 1);
  EXPECT_EQ(nobody.err, "error: no user named \"bob\"\n");

  done verify = cmd({"audit", "verify"});
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_EQ(verify.out, "All 1 audit rows are intact.\n");

  // A damaged anchor file is reported and the chain is checked all the same.
  fs::create_directories(home / "data");
  std::ofstream(home / "data" / "audit.anchor") << "not an anchor";
  done warned = cmd({"audit", "verify"});
  EXPECT_EQ(warned.code, 0) << warned.err;
  EXPECT_THAT(warned.out, MatchesRegex("Warning: read audit.anchor: .*\nAll 1 audit rows are "
                                       "intact.\n"));

  // A changed row breaks the chain.
  ASSERT_TRUE(pool.Exec(ctx, "ALTER TABLE audit_log DISABLE TRIGGER USER"));
  // Written straight into the table, past the store, with its triggers off: the row's content
  // changes while the rest of the chain stays as it was.
  ASSERT_TRUE(pool.Exec(ctx, "UPDATE audit_log SET username = 'mallory'"));
  done broken = cmd({"audit", "verify"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.out, HasSubstr("Row "));
  EXPECT_THAT(broken.err, HasSubstr("error: audit chain verification failed\n"));
  (*st)->Close();
}

// Fills one database, exports it to a zip file and imports that into a second one. Both share the
// home folder and so the configuration with its secret; only dbURL changes between them.
TEST_F(Tolvane, ExportAndImportAProject) {
  auto a = pgtest::FreshDatabase();
  ASSERT_TRUE(a) << a.err().Text();
  dbURL = (*a)->URL();
  ASSERT_TRUE(migrateAndAddSimulatedMachine());
  const core::Context ctx;
  {
    auto st = store::Store::Open(ctx, dbURL);
    ASSERT_TRUE(st);
    const std::string doc =
        R"({"schemaVersion":1,"id":"pg_Line000001","name":"Line","slug":"line","kind":"page",)"
        R"("icon":"","canvas":{"width":800,"height":600,"background":"","grid":8,)"
        R"("scaleMode":"fit"},"parameters":[],"popups":[],"components":[]})";
    // The line must come first, as the update takes its ID for every machine. The asset's stored
    // sha256 is "x", not the hash of its bytes, which matters for the last check.
    for (std::string_view sql : {
             "INSERT INTO lines (name, slug) VALUES ('Hall', 'hall')",
             "UPDATE machines SET line_id = (SELECT id FROM lines)",
             "INSERT INTO assets (public_id, filename, mime, bytes, sha256) VALUES "
             "('as_Logo000001',"
             " 'logo.png', 'image/png', '\\x89504e470d0a1a0a00'::bytea, 'x')",
         })
      ASSERT_TRUE((*st)->Pool().Exec(ctx, sql)) << sql;
    // Cutting the last two characters, "]}", reopens the empty components list; the rectangle goes
    // in and the end is put back. Draft and published version then differ, 1 component against 0,
    // so the count read at the end tells which of them became the draft.
    ASSERT_TRUE(
        (*st)->Pool().Exec(ctx,
                           "INSERT INTO pages (public_id, name, slug, draft, published_version)"
                           " VALUES ('pg_Line000001', 'Line', 'line', $1::jsonb, 1)",
                           {doc.substr(0, doc.size() - 2) +
                            R"({"id":"r1","type":"basic.rect","x":0,"y":0,"w":5,"h":5}]})"}));
    ASSERT_TRUE((*st)->Pool().Exec(ctx,
                                   "INSERT INTO page_versions (page_id, version, document)"
                                   " SELECT id, 1, $1::jsonb FROM pages",
                                   {doc}));
    ASSERT_TRUE((*st)->Pool().Exec(ctx,
                                   "INSERT INTO navigation_items (kind, label, page_id)"
                                   " SELECT 'page', 'Line', id FROM pages"));
    (*st)->Close();
  }
  const std::string file = (home / "plant.zip").string();
  done ex = cmd({"export", "--machines", file});
  ASSERT_EQ(ex.code, 0) << ex.err;
  EXPECT_EQ(ex.out, "Exported to " + file + "\n");
  std::string listing;
  // zipinfo -1 prints bare names, one a line, so the comparison also catches an entry too many. If
  // it cannot be run, the listing stays empty and the test fails.
  if (FILE* f = popen(("zipinfo -1 " + file).c_str(), "r")) {
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) listing.append(buf, n);
    pclose(f);
  }
  EXPECT_EQ(listing, "assets/as_Logo000001\nproject.json\n");

  // Into an empty installation: first the preview, which changes nothing.
  auto b = pgtest::FreshDatabase();
  ASSERT_TRUE(b) << b.err().Text();
  // From here on each command gets the second database, since env() builds the environment anew at
  // each start.
  dbURL = (*b)->URL();
  // Without --apply the import only lists its choices. The apply run afterwards still creates 3
  // items and updates none, so the preview stored nothing.
  done preview = cmd({"import", file});
  ASSERT_EQ(preview.code, 0) << preview.err;
  EXPECT_THAT(preview.out,
              HasSubstr("page       Line                                     new       \u2192 "
                        "create \n"));
  EXPECT_THAT(preview.out,
              HasSubstr("machine    sim_01                                   new       "
                        "\u2192 create \n"));
  EXPECT_TRUE(preview.out.ends_with(
      "\nNothing changed. Run again with --apply to import with these choices (the running "
      "server picks up the changes after a restart).\n"))
      << preview.out;
  done applied = cmd({"import", "--apply", file});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_THAT(applied.out, HasSubstr("Created 3, updated 0, skipped 0, published 1.\n"));

  auto st = store::Store::Open(ctx, dbURL);
  ASSERT_TRUE(st);
  std::string got;
  ASSERT_FALSE(
      (*st)
          ->Pool()
          .QueryRow(ctx,
                    "SELECT (SELECT l.name FROM machines m JOIN lines l ON l.id = m.line_id)"
                    " || ' ' || (SELECT note FROM page_versions) || ' ' ||"
                    " (SELECT jsonb_array_length(draft->'components') FROM pages) || ' ' ||"
                    " (SELECT count(*) FROM navigation_items) || ' ' ||"
                    " (SELECT sha256 = encode(sha256(bytes), 'hex') FROM assets)")
          .Scan(got));
  // The five parts are, in order: the machine's line name, the note on the imported version, the
  // draft's component count, the number of navigation items, and whether the asset's sha256 fits
  // its bytes. The source held "x" there, so true shows that the hash was computed on the way.
  EXPECT_EQ(got, "Hall Imported 1 1 true");
  (*st)->Close();
}

// Three runs follow on one home folder and database: one ended by SIGTERM, one by SIGKILL, one by
// SIGINT. The heartbeat file and the system events must tell them apart, so the order of the runs
// matters.
TEST_F(Tolvane, RunServesStopsCleanlyAndNotesAKill) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  auto cfg = migrateAndAddSimulatedMachine();
  ASSERT_TRUE(cfg) << cfg.err().Text();
  const core::Context ctx;
  auto st = store::Store::Open(ctx, dbURL);
  ASSERT_TRUE(st);

  const auto t0 = std::chrono::steady_clock::now();
  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();
  const auto startMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  RecordProperty("startToServeMs", static_cast<int>(startMs.count()));
  // The sign-in routes and the live channel are mounted.
  const std::string web = "127.0.0.1:" + std::to_string(httpPort);
  auto setup = api::testing::Fetch(web, {"GET", "/api/v1/setup/status"});
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->status, 200);
  EXPECT_THAT(setup->body, HasSubstr("\"needsAdmin\":true"));
  auto health = api::testing::Fetch(web, {"GET", "/api/v1/health"});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_THAT(health->body, HasSubstr("\"database\":\"ok\"")) << health->body;
  auto ws = api::testing::Fetch(web, {"GET", "/ws"});
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->status, 401);

  // Retained tag values and the machine's status reach an outside subscriber.
  const std::string sub = fmt::format(
      "mosquitto_sub -h 127.0.0.1 -p {} -u '{}' -P '{}' -t 'uns/#' -t 'sys/#' -v -W 5 2>&1",
      mqttPort, cfg->MQTT.Username, cfg->MQTT.Password);
  std::string got;
  bool tag = false, status = false;
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Each pass starts a new subscriber, which gets the retained messages at once; -W 5 ends it if
  // the wanted ones do not come. Tag and status may be found in different passes, and the time
  // limit is checked only between passes.
  while ((!tag || !status) && std::chrono::steady_clock::now() < end) {
    FILE* f = ::popen(sub.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
      std::string l(line);
      got += l;
      if (l.starts_with("uns/plant/_unassigned/sim_01/") && l.find("\"q\":\"good\"") != l.npos &&
          l.find("{\"ts\":") != l.npos && l.find("\"v\":") != l.npos)
        tag = true;
      if (l.starts_with("sys/machines/sim_01/status ")) status = true;
      if (tag && status) break;
    }
    ::pclose(f);
  }
  EXPECT_TRUE(tag) << got;
  EXPECT_TRUE(status) << got;

  // Idle CPU over a few seconds, for the record (speed targets belong to benchmarks).
  auto cpuTicks = [&] {
    std::string stat = readAll("/proc/" + std::to_string(server->Pid()) + "/stat");
    // The program name, field 2, stands in parentheses and may hold spaces, so counting starts
    // behind the last ")" at field 3. Fields 14 and 15 are user and system CPU time in clock
    // ticks.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; i++) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) stime = std::stol(f);
    }
    return utime + stime;
  };
  const long before = cpuTicks();
  std::this_thread::sleep_for(3s);
  // Ticks to percent of one CPU: with 100 ticks a second, 6 ticks in the 3 s give 100 * 6 / 100 /
  // 3 = 2 %.
  const double cpuPercent = 100.0 * static_cast<double>(cpuTicks() - before) /
                            static_cast<double>(::sysconf(_SC_CLK_TCK)) / 3;
  RecordProperty("idleCpuPercent", std::to_string(cpuPercent));
  std::printf("start to serving: %lld ms, idle CPU: %.2f %%\n",
              static_cast<long long>(startMs.count()), cpuPercent);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
  // Read only after Wait, when the orderly stop has marked the file clean; the killed run below
  // leaves it at false.
  const std::string hb = readAll(home / "data" / "heartbeat.json");
  EXPECT_THAT(hb, HasSubstr("\"clean\":true")) << hb;

  // Killed: the next start records the unexpected stop.
  auto killed = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << killed->Err();
  killed->Signal(SIGKILL);
  // Wait gives a death by signal as the negative signal number, here -9, so it cannot be taken for
  // an exit code.
  EXPECT_EQ(killed->Wait(10s), -SIGKILL);
  EXPECT_THAT(readAll(home / "data" / "heartbeat.json"), HasSubstr("\"clean\":false"));
  auto again = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << again->Err();
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(25s), 0) << again->Err();

  auto evs = store::ListSystemEvents(ctx, (*st)->Pool(), {});
  ASSERT_TRUE(evs);
  std::vector<std::string> words;
  // The list comes newest first and is turned round, so the last word is the latest event.
  for (auto it = evs->rbegin(); it != evs->rend(); ++it)
    if (it->Kind == "server") words.push_back(it->Event);
  // The unexpected stop carries the killed run's last heartbeat, so it sorts among
  // that run's events; count them instead of fixing their order. The killed run's own
  // "started" may have been lost with its queue.
  const auto started = std::count(words.begin(), words.end(), "started");
  EXPECT_TRUE(started == 2 || started == 3) << started;
  // The first and third runs stop in order, the killed one cannot, hence 2.
  EXPECT_EQ(std::count(words.begin(), words.end(), "stopped"), 2);
  EXPECT_EQ(std::count(words.begin(), words.end(), "stopped_unexpectedly"), 1);
  EXPECT_EQ(words.back(), "stopped");
  (*st)->Close();
}

// Tag formulas work in the shipped program: a tag "{value}/10" over a register holding
// 1234 is published as 123.4 with good quality.
TEST_F(Tolvane, FormulaTagsAreScaled) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  int64_t simPort = 0;
  // The hook sees the machine before it is stored: it notes the port for the direct write below
  // and adds the tag, so the server has it from its first start.
  auto cfg = migrateAndAddSimulatedMachine([&](model::Machine& m) {
    simPort = m.Port;
    for (model::Group& g : m.Groups) {
      // Both ends count: a group from 32 to 40 or from 20 to 32 would do. The first match takes
      // the tag and returns; reaching the end means that the template has no such group.
      if (g.RegisterType != model::RegisterType("holding_register") || g.Start > 32 || g.End < 32)
        continue;
      model::Tag t;
      t.Name = "mode_tenth";
      t.Address = 32;
      t.DataType = decode::DataType("UINT16");
      t.Formula = "{value}/10";
      g.Tags.push_back(t);
      return;
    }
    ADD_FAILURE() << "no holding group over register 32";
  });
  ASSERT_TRUE(cfg) << cfg.err().Text();
  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();

  // The register under the tag gets 1234, straight through the simulated machine.
  platform::modbus::ClientConfiguration conf;
  conf.URL = fmt::format("tcp://127.0.0.1:{}", simPort);
  conf.Timeout = 2s;
  conf.Logger = platform::modbus::DiscardLog();
  auto client = platform::modbus::NewClient(conf);
  ASSERT_TRUE(client);
  const core::Context ctx;
  bool wrote = false;
  // An empty Err is success for Open and WriteRegister alike. The simulated machine may still be
  // unreachable when HTTP already answers, so up to 50 tries are made with 100 ms between them,
  // about 5 s of pauses.
  for (int i = 0; i < 50 && !wrote; i++) {
    if (!(*client)->Open(ctx)) {
      (*client)->SetUnitId(1);
      wrote = !(*client)->WriteRegister(ctx, 32, 1234);
    }
    if (!wrote) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(wrote);
  (*client)->Close();

  const std::string sub = fmt::format(
      "mosquitto_sub -h 127.0.0.1 -p {} -u '{}' -P '{}' -t 'uns/+/+/sim_01/mode_tenth' -v -W 3 "
      "2>&1",
      mqttPort, cfg->MQTT.Username, cfg->MQTT.Password);
  std::string got;
  bool scaled = false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // A pass may get only the value from before the write, so subscribing goes on until 123.4
  // appears or 10 s are over.
  while (!scaled && std::chrono::steady_clock::now() < end) {
    FILE* f = ::popen(sub.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
      std::string l(line);
      got += l;
      // The decimal point makes the difference: an unscaled value would read "v":1234 and not
      // match.
      if (l.find("\"v\":123.4") != l.npos && l.find("\"q\":\"good\"") != l.npos) {
        scaled = true;
        break;
      }
    }
    ::pclose(f);
  }
  EXPECT_TRUE(scaled) << got;
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
