// The backup settings, the folder rules and the schedule over a stand-in pg_dump on a
// manual clock; real dumps and restores against the run's PostgreSQL.
#include "internal/backup/backup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "internal/backup/changes.hpp"
#include "internal/backup/child.hpp"
#include "internal/core/core.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/model/errors.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;

// The local time of the given fields.
core::WallTime local(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return core::WallTime(std::chrono::seconds(std::mktime(&tm)));
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A child sees only its three standard streams: a database server started through it
// must not keep the server's sockets (its HTTP port) once the server has ended.
TEST(Child, InheritsNoOtherDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec, as a library's socket may be
  std::string out;
  Err e = RunChild(core::Context(), {"/bin/ls", "/proc/self/fd"}, {}, &out, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(e) << e.Text();
  std::istringstream in(out);
  std::vector<int> seen;
  for (std::string line; std::getline(in, line);) seen.push_back(std::stoi(line));
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_LE(seen.size(), 4u) << out;
  for (int fd : seen) EXPECT_LT(fd, 4) << out;
}

// Whether a process runs whose command line is exactly argv.
bool running(const std::vector<std::string>& argv) {
  std::string want;
  for (const std::string& a : argv) want += a + '\0';
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd == want) return true;
  }
  return false;
}

// A cancelled child ends soon, and so does a program it runs on its behalf (runuser,
// as the cluster control uses it when it runs as root).
TEST(Child, CancelledChildEndsWithWhatItRuns) {
  std::vector<std::string> sleeper = {"/bin/sleep", "31.25"};
  std::vector<std::string> argv = sleeper;
  if (::geteuid() == 0 && ::access("/usr/sbin/runuser", X_OK) == 0)
    argv = {"/usr/sbin/runuser", "-u", "nobody", "--", "/bin/sleep", "31.25"};
  auto [ctx, cancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  Err e = RunChild(ctx, argv, {}, nullptr, nullptr);
  cancel();
  EXPECT_TRUE(e);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "ended, not killed";
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !running(sleeper);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST(Settings, ValidateAndRead) {
  struct {
    std::function<void(Settings&)> edit;
    std::string field, message;
  } cases[] = {
      {[](Settings&) {}, "", ""},
      {[](Settings& s) { s.time = "24:00"; }, "time", "The time must be HH:MM"},
      {[](Settings& s) { s.time = "7:30"; }, "time", "The time must be HH:MM"},
      {[](Settings& s) { s.time = "23:59"; }, "", ""},
      {[](Settings& s) { s.keep = 0; }, "keep", "Keep 1 to 365 backups"},
      {[](Settings& s) { s.keep = 366; }, "keep", "Keep 1 to 365 backups"},
      {[](Settings& s) { s.dir = "backups"; }, "dir",
       "The folder must be a full path, e.g. /var/backups/kelvanor"},
      {[](Settings& s) { s.dir = "/srv/b"; }, "", ""},
  };
  for (const auto& c : cases) {
    Settings s;
    c.edit(s);
    auto [f, m] = s.Validate();
    EXPECT_EQ(f, c.field);
    EXPECT_EQ(m, c.message);
  }
  Settings s;
  EXPECT_TRUE(ReadSettings(R"({"keep":30})", s));
  EXPECT_EQ(s.keep, 30);
  EXPECT_EQ(s.time, "02:00");
  EXPECT_FALSE(ReadSettings(R"({"keep":"x","time":"03:00"})", s));
  EXPECT_EQ(s.time, "02:00") << "a value that does not decode changes nothing";
  EXPECT_EQ(SettingsJSON(Settings{}),
            R"({"enabled":true,"time":"02:00","keep":7,"dir":"","archive":true})");
}

TEST(Names, PatternAndLocalTime) {
  EXPECT_TRUE(IsBackupName("2026-03-01_020000"));
  for (std::string_view bad : {"..", "2024-01-01", "2026-03-01_02000x", "../2026-03-01_020000"})
    EXPECT_FALSE(IsBackupName(bad)) << bad;
  const core::WallTime t = local(2026, 3, 1, 2, 0, 0);
  EXPECT_EQ(NameOf(t), "2026-03-01_020000");
  EXPECT_EQ(TimeOfName("2026-03-01_020000"), t);
  EXPECT_FALSE(TimeOfName("2026-02-31_020000"));
}

// The given folder first (a file, not a folder, of that name), then the PostgreSQL 15
// folder, then the search path.
TEST(Tool, SearchOrder) {
  const fs::path dir = fs::temp_directory_path() / ("kel-tool-" + std::to_string(::getpid()));
  fs::create_directories(dir / "pg_restore");  // a folder is no program
  std::ofstream(dir / "pg_dump") << "#!/bin/sh\n";
  fs::permissions(dir / "pg_dump", fs::perms(0755));
  EXPECT_EQ(Tool(dir.string(), "pg_dump"), (dir / "pg_dump").string());
  const std::string restore = Tool(dir.string(), "pg_restore");
  EXPECT_NE(restore, (dir / "pg_restore").string());
  if (fs::exists("/usr/lib/postgresql/15/bin/pg_restore")) {
    EXPECT_EQ(restore, "/usr/lib/postgresql/15/bin/pg_restore");
  }
  EXPECT_TRUE(Tool("", "sh").ends_with("/sh")) << "from the search path";
  EXPECT_EQ(Tool(dir.string(), "no-such-program"), "");
  fs::remove_all(dir);
}

// A home folder, a stand-in pg_dump that writes its --file (or fails while fail.flag
// exists), no pg_restore, and a manual clock.
class Schedule : public ::testing::Test {
 protected:
  fs::path home =
      fs::temp_directory_path() / ("kel-backup-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  core::ManualClock clock{local(2026, 3, 1, 10, 15)};
  Settings settings;
  std::vector<std::string> failures;
  std::unique_ptr<Runner> runner;

  void SetUp() override {
    fs::create_directories(home / "bin");
    std::ofstream(home / "bin" / "pg_dump")
        << "#!/bin/sh\n[ -e '" << (home / "fail.flag").string()
        << "' ] && { echo 'connection refused'; exit 1; }\n"
           "for a; do case \"$a\" in --file=*) f=\"${a#--file=}\";; esac; done\n"
           "echo dump > \"$f\"\n";
    fs::permissions(home / "bin" / "pg_dump", fs::perms(0755));
    settings.keep = 3;
    RunnerOptions o;
    o.DBURL = "postgres://u:secret@127.0.0.1:1/db";
    o.Home = home.string();
    o.Settings = [this](const core::Context&) { return settings; };
    o.OnFail = [this](const Err& e) { failures.push_back(e.Text()); };
    o.Clock = &clock;
    o.Tool = [this](std::string_view, std::string_view name) -> std::string {
      return name == "pg_dump" ? (home / "bin" / "pg_dump").string() : std::string();
    };
    runner = std::make_unique<Runner>(std::move(o));
  }
  void TearDown() override { fs::remove_all(home); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    Result<std::vector<Backup>> list = runner->List(core::Context::Background());
    EXPECT_TRUE(list);
    if (list)
      for (const Backup& b : *list) out.push_back(b.name);
    return out;
  }
  void tickAt(core::WallTime t) {
    clock.Advance(t - clock.Now());
    runner->Tick(core::Context::Background());
  }
};

TEST_F(Schedule, DueRetryOnFailAndPrune) {
  const auto bg = core::Context::Background();
  // Started at 10:15 without a backup today: the first tick makes one.
  runner->Tick(bg);
  EXPECT_EQ(names(), std::vector<std::string>{"2026-03-01_101500"});
  tickAt(local(2026, 3, 1, 11, 0));
  EXPECT_EQ(names().size(), 1u) << "today's backup exists";

  // The next day: waits until 02:00; a failure then is retried at 03:00 and told once.
  tickAt(local(2026, 3, 2, 1, 0));
  EXPECT_EQ(names().size(), 1u);
  std::ofstream(home / "fail.flag") << "";
  tickAt(local(2026, 3, 2, 2, 0));
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_NE(runner->Status(bg).lastError.find("pg_dump: exit status 1: connection refused"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(home / "backups" / "2026-03-02_020000")) << "a failed one leaves nothing";
  tickAt(local(2026, 3, 2, 2, 59));
  EXPECT_EQ(runner->Status(bg).lastTry, local(2026, 3, 2, 2, 0)) << "no try within the hour";
  tickAt(local(2026, 3, 2, 3, 0));
  EXPECT_EQ(runner->Status(bg).lastTry, local(2026, 3, 2, 3, 0));
  EXPECT_EQ(failures.size(), 1u) << "one notice per run of failures";
  fs::remove(home / "fail.flag");
  tickAt(local(2026, 3, 2, 4, 0));
  EXPECT_EQ(names().size(), 2u);
  EXPECT_TRUE(runner->Status(bg).lastError.empty());
  EXPECT_EQ(fs::directory_iterator(home / "backups") == fs::directory_iterator(), false);

  // Keep 3: the fourth backup removes the oldest; an unfinished folder stays while young.
  fs::create_directories(home / "backups" / "2026-03-04_000000");
  fs::create_directories(home / "backups" / "2026-03-01_000000");
  tickAt(local(2026, 3, 3, 2, 0));
  tickAt(local(2026, 3, 4, 2, 0));
  EXPECT_EQ(names(), (std::vector<std::string>{"2026-03-04_020000", "2026-03-03_020000",
                                               "2026-03-02_040000"}));
  EXPECT_TRUE(fs::exists(home / "backups" / "2026-03-04_000000")) << "younger than 24 h";
  EXPECT_FALSE(fs::exists(home / "backups" / "2026-03-01_000000"));

  settings.enabled = false;
  tickAt(local(2026, 3, 5, 3, 0));
  EXPECT_EQ(names().front(), "2026-03-04_020000");
}

// Folders the runner makes are owner-only, the default one and every missing part of a
// chosen one; a folder that was there already keeps what its owner gave it.
TEST_F(Schedule, MadeFoldersAreOwnerOnly) {
  fs::create_directories(home / "shared");
  fs::permissions(home / "shared", fs::perms(0750));
  struct Case {
    std::string dir;  // empty: the default folder
    std::vector<std::pair<fs::path, unsigned>> modes;
  } cases[] = {
      {"", {{home / "backups", 0700u}}},
      {(home / "nas" / "plant" / "dumps").string(),
       {{home / "nas", 0700u},
        {home / "nas" / "plant", 0700u},
        {home / "nas" / "plant" / "dumps", 0700u}}},
      {(home / "shared").string(), {{home / "shared", 0750u}}},
      {(home / "shared" / "tolvane").string(),
       {{home / "shared", 0750u}, {home / "shared" / "tolvane", 0700u}}},
  };
  const auto bg = core::Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    settings.dir = c.dir;
    Result<Backup> b = runner->Now(bg);
    ASSERT_TRUE(b) << b.err().Text();
    for (const auto& [path, mode] : c.modes) EXPECT_EQ(modeOf(path), mode) << path;
    clock.Advance(std::chrono::seconds(1));
  }
  // A file where a folder belongs is refused with the path, not taken for a folder.
  std::ofstream(home / "taken") << "x";
  settings.dir = (home / "taken" / "dumps").string();
  Result<Backup> b = runner->Now(bg);
  ASSERT_FALSE(b);
  EXPECT_NE(b.err().Text().find("taken"), std::string::npos) << b.err().Text();
}

TEST_F(Schedule, OneAtATimeAndSameSecond) {
  std::promise<void> inside, release;
  RunnerOptions o;
  o.Home = home.string();
  o.DBURL = "postgres://u@127.0.0.1:1/db";
  o.Settings = [this](const core::Context&) { return settings; };
  o.Clock = &clock;
  auto gate = std::make_shared<std::atomic<bool>>(true);
  o.Tool = [&, gate](std::string_view, std::string_view name) -> std::string {
    if (name == "pg_dump" && gate->exchange(false)) {
      inside.set_value();
      release.get_future().wait();
    }
    return name == "pg_dump" ? (home / "bin" / "pg_dump").string() : std::string();
  };
  Runner r(std::move(o));
  const auto bg = core::Context::Background();
  std::thread first([&] { EXPECT_TRUE(r.Now(bg)); });
  inside.get_future().wait();
  Result<Backup> second = r.Now(bg);
  ASSERT_FALSE(second);
  EXPECT_TRUE(kel::Is(second.err(), ErrRunning()));
  EXPECT_TRUE(r.Status(bg).running);
  release.set_value();
  first.join();
  // Same second again: it waits for the next second and takes its name; the first stays.
  auto pending = std::async(std::launch::async, [&] { return r.Now(bg); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(1));
  Result<Backup> third = pending.get();
  ASSERT_TRUE(third) << third.err().Text();
  EXPECT_EQ(third->name, "2026-03-01_101501");
  EXPECT_EQ(r.List(bg)->size(), 2u);
  EXPECT_EQ(r.File(bg, "../2026-03-01_101500"), "");
  EXPECT_EQ(r.File(bg, "2026-03-01_101500"),
            (home / "backups" / "2026-03-01_101500" / "tolvane.dump").string());
}

// Real dumps and restores on a fresh database.
class BackupDB : public pgtest::DBTest {
 protected:
  fs::path home =
      fs::temp_directory_path() / ("kel-backupdb-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    DBTest::SetUp();
    fs::create_directories(home / "data");
    std::ofstream(home / "config.yaml") << "site: Test\n";
    std::ofstream(home / "data" / "audit.anchor") << "anchor-1";
  }
  void TearDown() override {
    fs::remove_all(home);
    DBTest::TearDown();
  }
  Runner make(Settings s = {}) {
    RunnerOptions o;
    o.DBURL = db->URL();
    o.Home = home.string();
    o.ConfigPath = (home / "config.yaml").string();
    o.Settings = [s](const core::Context&) { return s; };
    return Runner(std::move(o));
  }
  int64_t count() {
    int64_t n = 0;
    EXPECT_FALSE(pool().QueryRow(ctx, "SELECT count(*) FROM settings").Scan(n));
    return n;
  }
};

TEST_F(BackupDB, BackupThenRestore) {
  ASSERT_FALSE(store::PutSetting(ctx, pool(), "restore_probe", "1"));
  Runner r = make();
  Result<Backup> b = r.Now(ctx);
  ASSERT_TRUE(b) << b.err().Text();
  const fs::path folder = home / "backups" / b->name;
  EXPECT_EQ(b->files, (std::vector<std::string>{"tolvane.dump", "config.yaml", "audit.anchor"}));
  EXPECT_EQ(modeOf(folder), 0700u);
  for (const char* f : {"tolvane.dump", "config.yaml", "audit.anchor"})
    EXPECT_EQ(modeOf(folder / f), 0600u) << f;

  const int64_t before = count();
  ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM settings WHERE key = 'restore_probe'"));
  std::ofstream(home / "data" / "audit.anchor") << "anchor-2";
  std::ostringstream out;
  Err restored = Restore(ctx, db->URL(), "", folder.string(), (home / "data").string(), out);
  ASSERT_FALSE(restored) << restored.Text() << out.str();
  EXPECT_EQ(count(), before) << "the row is back";
  std::ifstream a(home / "data" / "audit.anchor");
  std::string anchor((std::istreambuf_iterator<char>(a)), {});
  EXPECT_EQ(anchor, "anchor-1");

  // A backup without the anchor file leaves the data folder's one as it is.
  fs::remove(folder / "audit.anchor");
  std::ofstream(home / "data" / "audit.anchor", std::ios::trunc) << "anchor-3";
  restored = Restore(ctx, db->URL(), "", folder.string(), (home / "data").string(), out);
  ASSERT_FALSE(restored) << restored.Text() << out.str();
  std::ifstream a3(home / "data" / "audit.anchor");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(a3)), {}), "anchor-3");

  // A damaged dump fails and changes nothing.
  std::ofstream(folder / "tolvane.dump", std::ios::trunc) << "not a dump";
  ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM settings WHERE key = 'restore_probe'"));
  Err e = Restore(ctx, db->URL(), "", folder.string(), (home / "data").string(), out);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("pg_restore: ")) << e.Text();
  EXPECT_EQ(count(), before - 1);

  e = Restore(ctx, db->URL(), "", folder.string(), (home / "data").string(), out,
              [](std::string_view, std::string_view) { return std::string(); });
  EXPECT_EQ(e.Text(),
            "pg_restore was not found (expected in the pgsql/bin folder next to tolvane, or on "
            "PATH)");
}

// A person's backup and schedule: the refusals leave no entry and store nothing; each
// change leaves one entry naming the person.
TEST_F(BackupDB, ChangesAreRefusedOrAudited) {
  const Actor sue{7, "sue"};
  Settings broken;
  broken.dir = "/proc/nope";
  Runner failing = make(broken);
  Result<Backup> b = BackupNow(ctx, failing, pool(), sue);
  ASSERT_FALSE(b);
  EXPECT_EQ(core::CodeOf(b.err()), "BACKUP_FAILED");

  struct Case {
    Settings s;
    std::string field;
  } refusals[] = {
      {{true, "7:30", 7, "", true}, "time"},
      {{true, "07:30", 366, "", true}, "keep"},
      {{true, "07:30", 0, "", true}, "keep"},
      {{false, "", 30, "", false}, "time"},
  };
  for (const Case& c : refusals) {
    kel::Err e = SaveSettings(ctx, pool(), sue, c.s);
    const model::Errors* list = kel::As<model::Errors>(e);
    ASSERT_TRUE(list && !list->empty()) << c.field << ": " << e.Text();
    EXPECT_EQ((*list)[0].Field, c.field);
  }
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(auditLog().empty());

  Runner r = make();
  b = BackupNow(ctx, r, pool(), sue);
  ASSERT_TRUE(b) << b.err().Text();
  ASSERT_FALSE(SaveSettings(ctx, pool(), sue, {false, "23:59", 1, "", false}));
  auto stored = store::GetSetting(ctx, pool(), kSettingsKey);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(
      *core::ParseJSON(**stored),
      *core::ParseJSON(R"({"enabled":false,"time":"23:59","keep":1,"dir":"","archive":false})"));

  const std::vector<store::AuditEntry> got = auditLog();  // newest first
  ASSERT_EQ(got.size(), 2u);
  for (const store::AuditEntry& e : got) {
    EXPECT_EQ(e.UserID, std::optional<int64_t>(7));
    EXPECT_EQ(e.Username, "sue");
    EXPECT_EQ(e.EntityID, std::nullopt);
  }
  EXPECT_EQ(got[0].Action + " " + got[0].Entity, "update settings");
  EXPECT_EQ(*core::ParseJSON(got[0].Details),
            *core::ParseJSON(R"({"after":{"backup":{"enabled":false,"time":"23:59","keep":1,)"
                             R"("dir":"","archive":false}}})"));
  EXPECT_EQ(got[1].Action + " " + got[1].Entity, "create backup");
  auto after = core::ParseJSON(got[1].Details);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("after").at("name"), b->name.c_str());
}

}  // namespace
}  // namespace kel::backup
