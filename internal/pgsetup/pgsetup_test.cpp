// database.url's checks, and the refusal that comes before anything is made.
#include <gtest/gtest.h>

#include <filesystem>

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
