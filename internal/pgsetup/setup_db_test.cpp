// install-db's set-up from scratch on a free loopback port, and again on the made one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/config/config.hpp"
#include "internal/pgha/testing/clusters.hpp"
#include "internal/pgsetup/pgsetup.hpp"
#include "internal/store/store.hpp"

namespace kel::pgsetup {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SetupDB, FreshThenAgain) {
  pgha::testing::Folder home;
  const int port = kel::testing::FreePort();
  config::Config cfg = config::Generate();
  cfg.Database.URL =
      fmt::format("postgres://Plant%22Ops:it's%C2%A0pw@127.0.0.1:{}/plant?sslmode=disable", port);
  ASSERT_FALSE(config::Save(home.Sub("config.yaml"), cfg));
  Options o;
  o.Data = home.Sub("pgdata");
  o.ConfigPath = home.Sub("config.yaml");
  std::vector<std::string> lines;
  o.Progress = [&](const std::string& l) { lines.push_back(l); };
  pgha::Cluster stop;
  stop.Data = o.Data;
  struct stopper {
    pgha::Cluster& c;
    ~stopper() { pgha::testing::StopNow(c); }
  } guard{stop};

  Err e = pgsetup::Run(core::Context(), o);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "creating database cluster in " + o.Data,
                       "starting PostgreSQL",
                       "creating role Plant\"Ops",
                       "creating database plant",
                   }));
  const std::string pw = slurp(home.Sub("pgsuper.pwd"));
  EXPECT_EQ(pw.size(), 36u);
  EXPECT_EQ(pw.find_first_not_of("0123456789abcdef"), std::string::npos) << pw;
  auto acc = pgha::ServerAccount();
  ASSERT_TRUE(acc);
  EXPECT_EQ(fs::status(home.Sub("pgsuper.pwd")).permissions() & fs::perms::all,
            fs::perms(acc->other ? 0640 : 0600));
  EXPECT_TRUE(slurp(o.Data + "/postgresql.conf")
                  .ends_with(fmt::format("\n# Tolvane\nport = {}\nlisten_addresses = 'localhost'\n",
                                         port)));
  EXPECT_TRUE(fs::exists(o.Data + "/postgres.log"));

  // The role signs in with the URL's password and owns the database.
  auto pool = store::Pool::Open(cfg.Database.URL);
  ASSERT_TRUE(pool);
  std::string owner;
  ASSERT_FALSE((*pool)
                   ->QueryRow(core::Context(),
                              "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE "
                              "datname = current_database()")
                   .Scan(owner));
  EXPECT_EQ(owner, "Plant\"Ops");
  (*pool)->Close();

  // Again: nothing new is made, and the role's password is set again from the URL.
  {
    pgha::Cluster su;
    su.Port = port;
    su.SuperPass = pw;
    auto l = su.connect(core::Context());
    ASSERT_TRUE(l) << l.err().Text();
    ASSERT_TRUE(l->conn->Exec(core::Context(), R"(ALTER ROLE "Plant""Ops" PASSWORD 'other')"));
  }
  lines.clear();
  e = pgsetup::Run(core::Context(), o);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(lines,
            (std::vector<std::string>{"database cluster exists in " + o.Data + ", keeping it"}));
  EXPECT_EQ(slurp(home.Sub("pgsuper.pwd")), pw);
  pool = store::Pool::Open(cfg.Database.URL);
  ASSERT_TRUE(pool);
  EXPECT_FALSE((*pool)->Ping(core::Context())) << "the URL's password signs in again";
  (*pool)->Close();
}

// A pair's Standby copy: the server is started and nothing is set up on it.
TEST(SetupDB, StandbyCopyIsLeftAsItIs) {
  pgha::testing::Folder home;
  auto c = pgha::testing::MakeCluster(home, "pgdata");
  ASSERT_TRUE(c) << c.err().Text();
  pgha::Cluster stop = *c;
  struct stopper {
    pgha::Cluster& c;
    ~stopper() { pgha::testing::StopNow(c); }
  } guard{stop};
  std::ofstream(c->Data + "/standby.signal") << "";
  std::ofstream(home.Sub("pgsuper.pwd")) << c->SuperPass << "\n";
  config::Config cfg = config::Generate();
  cfg.Database.URL =
      fmt::format("postgres://tolvane:pw@127.0.0.1:{}/tolvane?sslmode=disable", c->Port);
  ASSERT_FALSE(config::Save(home.Sub("config.yaml"), cfg));
  Options o;
  o.Data = c->Data;
  o.ConfigPath = home.Sub("config.yaml");
  std::vector<std::string> lines;
  o.Progress = [&](const std::string& l) { lines.push_back(l); };
  Err e = pgsetup::Run(core::Context(), o);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "database cluster exists in " + o.Data + ", keeping it",
                       "starting PostgreSQL",
                       "database is the Standby copy of the partner's, nothing to set up",
                   }));
  auto l = c->connect(core::Context());
  ASSERT_TRUE(l) << l.err().Text();
  bool role = true;
  ASSERT_FALSE(l->conn
                   ->QueryRow(core::Context(),
                              "SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tolvane')")
                   .Scan(role));
  EXPECT_FALSE(role);
}

}  // namespace
}  // namespace kel::pgsetup
