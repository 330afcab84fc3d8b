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
      fmt::format("postgres://Plant%22Ops:it's%20pw@127.0.0.1:{}/plant?sslmode=disable", port);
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

  // Again: nothing new is made.
  lines.clear();
  e = pgsetup::Run(core::Context(), o);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(lines,
            (std::vector<std::string>{"database cluster exists in " + o.Data + ", keeping it"}));
  EXPECT_EQ(slurp(home.Sub("pgsuper.pwd")), pw);
}

}  // namespace
}  // namespace kel::pgsetup
