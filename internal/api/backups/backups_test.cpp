// The backup routes against the run's PostgreSQL with Debian's pg_dump, through the
// router with a signed-in administrator.
#include "internal/api/backups/backups.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

namespace fs = std::filesystem;

// Masking with 0777 leaves the permission bits alone: a folder's st_mode of 040700 becomes 0700,
// so the file type does not disturb the comparison.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Reads the date in the machine's own time zone. tm counts months from 0 and years from 1900, so
// 2026 and 3 become 126 and 2; tm_isdst of -1 lets mktime work out summer time itself.
core::WallTime local(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return core::WallTime(std::chrono::seconds(std::mktime(&tm)));
}

// Puts a real runner and the backup routes into the signed-in site of the base fixture: makeHooks
// builds a home folder, the runner over it and then the routes over the runner. The runner keeps a
// pointer to runnerClock and the routes one to the runner, so the members stay declared in this
// order, since destruction goes the other way.
class BackupSite : public testing::AdminSite {
 protected:
  // Process id and test name keep test processes running side by side out of each other's folders.
  fs::path home =
      fs::temp_directory_path() / ("kel-apibackup-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // A backup is named after this clock, so a fixed 02:00 on 1 March 2026 gives the known name
  // 2026-03-01_020000.
  core::ManualClock runnerClock{local(2026, 3, 1, 2, 0)};
  std::unique_ptr<backup::Runner> runner;
  std::unique_ptr<BackupRoutes> area;
  // When set, the next backup waits inside its start until released.
  std::atomic<bool> hold{false};
  // inside reports that the held backup has reached its tool lookup; release lets it go on. A
  // promise can be fulfilled once, so a test can hold one backup.
  std::promise<void> inside, release;

  void TearDown() override {
    AccountSite::TearDown();
    fs::remove_all(home);
  }
  RouteHooks makeHooks() override {
    // Creates home along with data, and has to come first because an ofstream makes no folders.
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // a backup copies them.
    fs::create_directories(home / "data");
    std::ofstream(home / "config.yaml") << "site: Test\n";
    std::ofstream(home / "data" / "audit.anchor") << "anchor";
    backup::RunnerOptions o;
    o.DBURL = db->URL();
    o.Home = home.string();
    o.ConfigPath = (home / "config.yaml").string();
    // Reads the settings row when the runner asks, not when it is built, so a row that a test
    // inserts later still takes effect.
    o.Settings = [this](const core::Context& c) { return BackupSettings(c, pool()); };
    o.Clock = &runnerClock;
    o.Tool = [this](std::string_view dir, std::string_view name) {
      // exchange reads and clears the flag in one step, so later lookups pass straight through; a
      // second set_value on inside would throw.
      if (name == "pg_dump" && hold.exchange(false)) {
        inside.set_value();
        release.get_future().wait();
      }
      return backup::Tool(dir, name);
    };
    runner = std::make_unique<backup::Runner>(std::move(o));
    area = std::make_unique<BackupRoutes>(*srv, BackupDeps{&pool(), runner.get()});
    area->Register(routes);
    // This filter hands the handler back unchanged, so it adds no check of its own here.
    routes.Filter("notForSupportOutbound", [](Handler h) { return h; });
    return AccountSite::makeHooks();
  }
  Response as(std::string method, std::string path, std::string body = {},
              testing::RequestSpec::HeaderList extra = {}) {
    return call(admin, std::move(method), "/admin" + path, std::move(body), std::move(extra));
  }
};

TEST_F(BackupSite, BackupListDownload) {
  Response w = as("GET", "/backups");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = *core::ParseJSON(w.Body());
  EXPECT_TRUE(v.at("backups").as_array().empty());
  // No settings row is stored yet, so this 7 is the default.
  EXPECT_EQ(v.at("status").at("settings").at("keep"), 7);

  w = as("POST", "/backups");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  v = *core::ParseJSON(w.Body());
  EXPECT_EQ(v.at("name"), "2026-03-01_020000");
  EXPECT_EQ(v.at("files"), (boost::json::array{"tolvane.dump", "config.yaml", "audit.anchor"}));
  const fs::path folder = home / "backups" / "2026-03-01_020000";
  EXPECT_EQ(modeOf(folder), 0700u);
  for (const char* f : {"tolvane.dump", "config.yaml", "audit.anchor"})
    EXPECT_EQ(modeOf(folder / f), 0600u) << f;
  EXPECT_EQ(scalar<int64_t>(
                "SELECT count(*) FROM audit_log WHERE entity = 'backup' AND action = 'create'"),
            1);

  w = as("GET", "/backups/2026-03-01_020000/file");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Disposition"),
            "attachment; filename=\"tolvane_2026-03-01_020000.dump\"");
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/octet-stream");
  // PGDMP is the signature at the start of pg_dump's custom format, so the body is the dump itself
  // and not an error text.
  EXPECT_TRUE(w.Body().starts_with("PGDMP"));
  const std::string lastModified(w.Header().Get("Last-Modified"));
  // Both ends of a byte range count, so 0-99 is 100 bytes.
  w = as("GET", "/backups/2026-03-01_020000/file", "", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(w.Status(), 206);
  EXPECT_EQ(w.Body().size(), 100u);
  w = as("GET", "/backups/2026-03-01_020000/file", "", {{"If-Modified-Since", lastModified}});
  EXPECT_EQ(w.Status(), 304);
  w = as("HEAD", "/backups/2026-03-01_020000/file");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_TRUE(w.Body().empty());
  // HEAD announces the length of the whole dump although its body is empty.
  EXPECT_EQ(w.Header().Get("Content-Length"),
            std::to_string(fs::file_size(folder / "tolvane.dump")));
  // One name that would climb out of the folder, one without the time part, and one well formed
  // but with no backup behind it; all three get the same answer.
  for (std::string name : {"..", "2024-01-01", "2026-03-02_020000"}) {
    w = as("GET", "/backups/" + name + "/file");
    EXPECT_EQ(w.Status(), 404) << name;
    EXPECT_NE(w.Body().find("No such backup."), std::string::npos);
  }
}

// A second backup asked for while one runs is refused at once and changes nothing.
TEST_F(BackupSite, SecondBackupWhileOneRuns) {
  // Set before the thread starts, so the first backup is sure to find it.
  hold = true;
  // The thread gets its own copy of the browser, because admin is used on this thread at the same
  // time.
  testing::Browser other = admin;
  std::thread first([&] {
    Response w = call(other, "POST", "/admin/backups");
    EXPECT_EQ(w.Status(), 201) << w.Body();
  });
  // Returns once the first backup is at its pg_dump lookup, so the next request meets a running
  // backup without any sleeping.
  inside.get_future().wait();
  Response w = as("POST", "/backups");
  EXPECT_EQ(w.Status(), 409);
  auto v = *core::ParseJSON(w.Body());
  EXPECT_EQ(v.at("error").at("code"), "BACKUP_RUNNING") << w.Body();
  EXPECT_EQ(v.at("error").at("message"), "A backup is already running.");
  w = as("GET", "/backups");
  EXPECT_EQ(core::ParseJSON(w.Body())->at("status").at("running"), true) << w.Body();
  // Must come before join: the first request waits for this promise, and join would never return.
  release.set_value();
  first.join();
  w = as("GET", "/backups");
  v = *core::ParseJSON(w.Body());
  // One entry, the first backup's; the refused request left nothing in the list.
  EXPECT_EQ(v.at("backups").as_array().size(), 1u) << w.Body();
  EXPECT_EQ(v.at("status").at("running"), false);
}

// A server without a backup runner answers every route 503.
TEST_F(BackupSite, NoRunner) {
  BackupRoutes none(*srv, BackupDeps{&pool(), nullptr});
  const std::vector<void (BackupRoutes::*)(Response&, Request&)> routes = {
      &BackupRoutes::listBackups, &BackupRoutes::backupNow, &BackupRoutes::putBackupSettings,
      &BackupRoutes::backupFile};
  // The handlers are called without the router, and one GET /x serves all four because the 503
  // depends on neither method nor path.
  for (auto m : routes) {
    Response w = testing::Serve([&](Response& rw, Request& rq) { (none.*m)(rw, rq); },
                                testing::RequestSpec{"GET", "/x"});
    EXPECT_EQ(w.Status(), 503);
    EXPECT_NE(w.Body().find(R"("code":"SERVICE_STARTING","message":"Backups are not available )"
                            R"(on this server")"),
              std::string::npos)
        << w.Body();
  }
}

// A failing dump is answered 500 with the runner's error.
TEST_F(BackupSite, FailedBackup) {
  // The kernel lets nobody create a folder under /proc, not even root, so the backup fails at its
  // first step whichever user runs the tests.
  exec(R"(INSERT INTO settings (key, value) VALUES ('backup', '{"dir":"/proc/nope"}'::jsonb))");
  Response w = as("POST", "/backups");
  EXPECT_EQ(w.Status(), 500);
  auto v = *core::ParseJSON(w.Body());
  EXPECT_EQ(v.at("error").at("code"), "BACKUP_FAILED") << w.Body();
  EXPECT_TRUE(std::string(v.at("error").at("message").as_string())
                  .starts_with("The backup failed: create /proc/nope"))
      << w.Body();
}

TEST_F(BackupSite, Settings) {
  // Fields are repaired one by one: in the third case 25:00 and 0 fall back to 02:00 and 7 while
  // /srv/b stays. The relative path of the last case falls back to empty. An empty stored text
  // stands for no row at all.
  struct {
    std::string stored;
    int64_t keep;
    std::string time, dir;
  } loads[] = {
      {"", 7, "02:00", ""},
      {R"({"keep":30})", 30, "02:00", ""},
      {R"({"time":"25:00","keep":0,"dir":"/srv/b"})", 7, "02:00", "/srv/b"},
      {R"({"dir":"backups"})", 7, "02:00", ""},
  };
  for (const auto& c : loads) {
    exec("DELETE FROM settings WHERE key = 'backup'");
    if (!c.stored.empty())
      exec("INSERT INTO settings (key, value) VALUES ('backup', $1::jsonb)", {c.stored});
    backup::Settings s = BackupSettings(core::Context::Background(), pool());
    EXPECT_EQ(s.keep, c.keep) << c.stored;
    EXPECT_EQ(s.time, c.time) << c.stored;
    EXPECT_EQ(s.dir, c.dir) << c.stored;
    EXPECT_TRUE(s.enabled && s.archive);
  }
  exec("DELETE FROM settings WHERE key = 'backup'");
  // The hour needs two digits, so 7:30 is refused where 07:30 passes.
  Response w = as("PUT", "/backups/settings", R"({"enabled":true,"time":"7:30","keep":7})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_NE(w.Body().find(R"("field":"time")"), std::string::npos);
  // 366 is one above the upper limit, and the time is now valid, so the error must name keep.
  w = as("PUT", "/backups/settings", R"({"enabled":true,"time":"07:30","keep":366})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_NE(w.Body().find(R"("field":"keep")"), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find("Keep 1 to 365 backups"), std::string::npos);
  // A partial body replaces the whole record: what it leaves out is empty or 0.
  w = as("PUT", "/backups/settings", R"({"keep":30})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_NE(w.Body().find(R"("field":"time")"), std::string::npos) << w.Body();
  // None of the three refused bodies left a row behind.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM settings WHERE key = 'backup'"), 0);
  // Values at the edge that must still pass: the last minute of the day, the smallest keep and an
  // empty dir.
  const std::string ok = R"({"enabled":false,"time":"23:59","keep":1,"dir":"","archive":false})";
  w = as("PUT", "/backups/settings", ok);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // Compares parsed values, so key order and spacing in the answer do not matter.
  EXPECT_EQ(*core::ParseJSON(w.Body()), *core::ParseJSON(ok));
  // The jsonb operator ? asks whether the key exists. One row means the refused requests were not
  // logged as changes.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = 'settings' "
                            "AND details->'after' ? 'backup'"),
            1);
}

}  // namespace
}  // namespace kel::api
