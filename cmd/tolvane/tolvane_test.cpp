// The real program against the run's PostgreSQL (KEL_TEST_PG): its command line, its
// exit codes, and a server run with a simulated machine on loopback ports, read by
// Debian's mosquitto_sub, stopped by SIGTERM and killed with SIGKILL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/api/testing/client.hpp"
#include "internal/config/config.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/sim/server.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/events.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/migrate.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

extern char** environ;

namespace kel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One run of a program with extra environment, its output in files.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env,
       const fs::path& dir, const std::string& tag)
      : out_(dir / (tag + ".out")), err_(dir / (tag + ".err")) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cenv, cargv;
    for (std::string& s : envs) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (std::string& s : args) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
  }
  // The exit code, -signal when a signal ended it, or -1000 on time-out.
  int Wait(std::chrono::milliseconds limit) {
    if (exited_) return code_;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return code_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1000;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  std::string Out() const { return readAll(out_); }
  std::string Err() const { return readAll(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = 0;
};

class Tolvane : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() /
           ("kel-tolvane-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
  }
  void TearDown() override { fs::remove_all(home); }

  std::vector<std::string> env() const {
    std::vector<std::string> e = {
        "TOLVANE_HOME=" + home.string(),
        "TOLVANE_HTTP_LISTEN=127.0.0.1:" + std::to_string(httpPort),
        "TOLVANE_HTTP_TLSLISTEN=", "TOLVANE_MQTT_TCPLISTEN=127.0.0.1:" + std::to_string(mqttPort),
        "TZ=UTC"};
    if (!dbURL.empty()) e.push_back("TOLVANE_DATABASE_URL=" + dbURL);
    return e;
  }
  std::unique_ptr<Proc> start(std::vector<std::string> args, std::string tag = "cmd") {
    args.insert(args.begin(), KEL_TOLVANE);
    return std::make_unique<Proc>(args, env(), home, tag + std::to_string(runs++));
  }
  struct done {
    int code;
    std::string out, err;
  };
  done cmd(std::vector<std::string> args) {
    auto p = start(std::move(args));
    int code = p->Wait(60s);
    return {code, p->Out(), p->Err()};
  }
  // Waits until the server answers HTTP; false when it did not within the limit.
  bool serving(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto r =
          api::testing::Fetch("127.0.0.1:" + std::to_string(httpPort), {"GET", "/api/v1/health"});
      if (r) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path home;
  std::string dbURL;
  int httpPort = freePort();
  int mqttPort = freePort();
  int runs = 0;
};

TEST_F(Tolvane, CommandLineWithoutDatabase) {
  done none = cmd({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("Kelvanor\n\nUsage:\n  tolvane run")) << none.err;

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

  done reset = cmd({"reset-admin-password", "alice"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_THAT(reset.out, MatchesRegex("New password for Alice: [A-Za-z0-9]{14}\n\\(It must be "
                                      "changed at the next sign-in.\\)\n"));
  auto after = store::GetUser(ctx, pool, u->ID);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->MustChangePassword);
  EXPECT_TRUE(after->PasswordHash.starts_with("$argon2id$"));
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
  ASSERT_TRUE(pool.Exec(ctx, "UPDATE audit_log SET username = 'mallory'"));
  done broken = cmd({"audit", "verify"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.out, HasSubstr("Row "));
  EXPECT_THAT(broken.err, HasSubstr("error: audit chain verification failed\n"));
  (*st)->Close();
}

TEST_F(Tolvane, RunServesStopsCleanlyAndNotesAKill) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  // The configuration first, so the machine's secrets are sealed with its secret.
  ASSERT_EQ(cmd({"migrate"}).code, 0);
  auto cfg = config::Load((home / "config.yaml").string());
  ASSERT_TRUE(cfg);
  const core::Context ctx;
  auto st = store::Store::Open(ctx, dbURL);
  ASSERT_TRUE(st);
  store::SetMachineSecretKey(cfg->Auth.JWTSecret);
  model::Machine m;
  m.Name = "sim_01";
  m.IP = "127.0.0.1";
  m.Port = freePort();
  m.ScanMs = 500;
  m.Simulated = true;
  m.Groups = sim::StandardGroups();
  m.ToIECTypes();
  ASSERT_FALSE((*st)->InTx(ctx, [&](store::Tx& tx) -> Err {
    auto id = store::CreateMachine(ctx, tx, m);
    return id ? Err() : id.err();
  }));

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
  const double cpuPercent = 100.0 * static_cast<double>(cpuTicks() - before) /
                            static_cast<double>(::sysconf(_SC_CLK_TCK)) / 3;
  RecordProperty("idleCpuPercent", std::to_string(cpuPercent));
  std::printf("start to serving: %lld ms, idle CPU: %.2f %%\n",
              static_cast<long long>(startMs.count()), cpuPercent);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
  const std::string hb = readAll(home / "data" / "heartbeat.json");
  EXPECT_THAT(hb, HasSubstr("\"clean\":true")) << hb;

  // Killed: the next start records the unexpected stop.
  auto killed = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << killed->Err();
  killed->Signal(SIGKILL);
  EXPECT_EQ(killed->Wait(10s), -SIGKILL);
  EXPECT_THAT(readAll(home / "data" / "heartbeat.json"), HasSubstr("\"clean\":false"));
  auto again = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << again->Err();
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(25s), 0) << again->Err();

  auto evs = store::ListSystemEvents(ctx, (*st)->Pool(), {});
  ASSERT_TRUE(evs);
  std::vector<std::string> words;
  for (auto it = evs->rbegin(); it != evs->rend(); ++it)
    if (it->Kind == "server") words.push_back(it->Event);
  // The unexpected stop carries the killed run's last heartbeat, so it sorts among
  // that run's events; count them instead of fixing their order. The killed run's own
  // "started" may have been lost with its queue.
  const auto started = std::count(words.begin(), words.end(), "started");
  EXPECT_TRUE(started == 2 || started == 3) << started;
  EXPECT_EQ(std::count(words.begin(), words.end(), "stopped"), 2);
  EXPECT_EQ(std::count(words.begin(), words.end(), "stopped_unexpectedly"), 1);
  EXPECT_EQ(words.back(), "stopped");
  (*st)->Close();
}

}  // namespace
}  // namespace kel
