// database.url's checks, and the refusal that comes before anything is made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/config/config.hpp"
#include "internal/pgha/testing/clusters.hpp"
#include "internal/pgsetup/pgsetup.hpp"

namespace kel::pgsetup {
namespace {

namespace fs = std::filesystem;

TEST(ParseURL, PartsAndRefusals) {
  auto t = ParseURL("postgres://tolvane:pw@127.0.0.1/plant?sslmode=disable");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->user, "tolvane");
  EXPECT_EQ(t->password, "pw");
  EXPECT_EQ(t->database, "plant");
  EXPECT_EQ(t->port, 5432);
  t = ParseURL("postgres://Plant%22Ops:p%40ss@[::1]:6543/db");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->user, "Plant\"Ops");
  EXPECT_EQ(t->password, "p@ss");
  EXPECT_EQ(t->port, 6543);
  EXPECT_TRUE(ParseURL("postgres://u:p@localhost:0/db"));
  EXPECT_EQ(ParseURL("postgres://u:p@localhost:0/db")->port, 5432);

  struct {
    const char* url;
    const char* err;
  } bad[] = {
      {"postgres://u:p@10.0.0.5/db",
       "database.url points to 10.0.0.5; install-db only sets up the bundled local PostgreSQL"},
      {"postgres://u@127.0.0.1/db", "database.url must contain user, password and database name"},
      {"postgres://u:p@127.0.0.1/", "database.url must contain user, password and database name"},
  };
  for (const auto& b : bad) {
    auto r = ParseURL(b.url);
    ASSERT_FALSE(r) << b.url;
    EXPECT_EQ(r.err().Text(), b.err);
  }
  auto r = ParseURL("::not a url");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.err().Text().starts_with("database.url: ")) << r.err().Text();
}

TEST(Run, ARemoteDatabaseIsRefusedBeforeAnythingIsMade) {
  pgha::testing::Folder home;
  config::Config cfg = config::Generate();
  cfg.Database.URL = "postgres://tolvane:pw@10.0.0.5:5432/tolvane?sslmode=disable";
  ASSERT_FALSE(config::Save(home.Sub("config.yaml"), cfg));
  Options o;
  o.Data = home.Sub("pgdata");
  o.ConfigPath = home.Sub("config.yaml");
  std::vector<std::string> lines;
  o.Progress = [&](const std::string& l) { lines.push_back(l); };
  Err e = pgsetup::Run(core::Context(), o);
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e.Text(),
      "database.url points to 10.0.0.5; install-db only sets up the bundled local PostgreSQL");
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(fs::exists(home.Sub("pgdata")));
  EXPECT_FALSE(fs::exists(home.Sub("pgsuper.pwd")));
}

// The start through the service manager on a cluster that exists, with a scripted
// manager and a clock whose waits pass at once; nothing answers on the URL's port.
TEST(Run, StartThroughTheService) {
  pgha::testing::Folder home;
  const int port = kel::testing::FreePort();
  config::Config cfg = config::Generate();
  cfg.Database.URL = "postgres://tolvane:pw@127.0.0.1:" + std::to_string(port) + "/tolvane";
  ASSERT_FALSE(config::Save(home.Sub("config.yaml"), cfg));
  fs::create_directories(home.Sub("pgdata"));
  std::ofstream(home.Sub("pgdata/PG_VERSION")) << "15\n";
  std::ofstream(home.Sub("pgsuper.pwd")) << "0123456789abcdef0123456789abcdef0123\n";

  pgha::testing::JumpClock clock;
  pgha::FakeServices sc;
  std::vector<std::string> lines;
  Options o;
  o.Data = home.Sub("pgdata");
  o.ConfigPath = home.Sub("config.yaml");
  o.Service = "Tolvane-DB";
  o.Services = &sc;
  o.Clock = &clock;
  o.Progress = [&](const std::string& l) { lines.push_back(l); };
  const std::string kept = "database cluster exists in " + o.Data + ", keeping it";

  // Missing: registered to run postgres on the data folder, restarted on failure,
  // started, and then awaited on the URL's port for a minute.
  Err e = pgsetup::Run(core::Context(), o);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("PostgreSQL did not accept connections on port " +
                                   std::to_string(port) + ": "))
      << e.Text();
  EXPECT_EQ(lines, (std::vector<std::string>{kept, "registering service Tolvane-DB",
                                             "starting service Tolvane-DB"}));
  pgha::FakeServices::Script got = sc.Get("Tolvane-DB");
  EXPECT_EQ(got.config.args, (std::vector<std::string>{"-D", o.Data}));
  EXPECT_TRUE(got.config.program.ends_with("/postgres")) << got.config.program;
  EXPECT_EQ(got.recoveries, 1);
  EXPECT_EQ(got.starts, 1);
  EXPECT_EQ(e.Text().find("pw@"), std::string::npos) << e.Text();

  // Running already: left as it is.
  lines.clear();
  got.state = pgha::kRunning;
  got.starts = 0;
  sc.Set("Tolvane-DB", got);
  e = pgsetup::Run(core::Context(), o);
  EXPECT_EQ(lines, (std::vector<std::string>{kept}));
  EXPECT_EQ(sc.Get("Tolvane-DB").starts, 0);

  // Never running: the last state seen; a failing recovery setting is only reported.
  lines.clear();
  pgha::FakeServices::Script stuck;
  stuck.reaches = false;
  stuck.recoveryErr = Err::New("access denied");
  sc.Set("Tolvane-DB", stuck);
  e = pgsetup::Run(core::Context(), o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "service Tolvane-DB did not start (state 1)");
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                kept, "warning: could not set restart on failure for Tolvane-DB: access denied",
                "starting service Tolvane-DB"}));

  // A refused start and a manager out of reach.
  stuck.startErr = Err::New("permission denied");
  sc.Set("Tolvane-DB", stuck);
  EXPECT_EQ(pgsetup::Run(core::Context(), o).Text(), "start service Tolvane-DB: permission denied");
  sc.connectErr = Err::New("systemd is not running on this computer");
  EXPECT_EQ(pgsetup::Run(core::Context(), o).Text(),
            "connect to the service manager (run as root): systemd is not running on this "
            "computer");

  // An existing data folder without pgsuper.pwd fails at reading it.
  fs::remove(home.Sub("pgsuper.pwd"));
  e = pgsetup::Run(core::Context(), o);
  EXPECT_TRUE(e.Text().starts_with("read superuser password " + home.Sub("pgsuper.pwd") + ": "))
      << e.Text();
}

// Permissions that cannot be set end the set-up with their error; what was made before
// stays, nothing after it is made.
TEST(Run, PermissionFailures) {
  pgha::testing::Folder home;
  config::Config cfg = config::Generate();
  ASSERT_FALSE(config::Save(home.Sub("config.yaml"), cfg));
  pgha::testing::FailingProtect protect;
  std::vector<std::string> lines;
  Options o;
  o.Data = home.Sub("pgdata");
  o.ConfigPath = home.Sub("config.yaml");
  o.Protection = &protect;
  o.Progress = [&](const std::string& l) { lines.push_back(l); };

  protect.read = Err::New("chmod " + home.Sub("pgsuper.pwd") + ": Operation not permitted");
  Err e = pgsetup::Run(core::Context(), o);
  EXPECT_EQ(e.Text(), "chmod " + home.Sub("pgsuper.pwd") + ": Operation not permitted");
  EXPECT_TRUE(fs::exists(home.Sub("pgsuper.pwd")));
  EXPECT_FALSE(fs::exists(o.Data));

  protect.read = {};
  protect.access = Err::New("chown " + o.Data + ": Operation not permitted");
  e = pgsetup::Run(core::Context(), o);
  EXPECT_EQ(e.Text(), "chown " + o.Data + ": Operation not permitted");
  EXPECT_FALSE(fs::exists(o.Data + "/PG_VERSION"));
  EXPECT_TRUE(lines.empty()) << "initdb never ran";
}

TEST(UpdateService, MissingAndUpdated) {
  pgha::FakeServices sc;
  pgha::ServiceConfig c;
  c.program = "/usr/bin/tolvane";
  c.args = {"service", "run", "--config", "/var/lib/tolvane/config.yaml"};
  EXPECT_EQ(UpdateService(sc, "Tolvane", c).Text(), "the service does not exist");
  sc.Set("Tolvane", {});
  EXPECT_FALSE(UpdateService(sc, "Tolvane", c));
  EXPECT_EQ(sc.Get("Tolvane").config.args, c.args);
  EXPECT_EQ(sc.Get("Tolvane").recoveries, 1);
}

}  // namespace
}  // namespace kel::pgsetup
