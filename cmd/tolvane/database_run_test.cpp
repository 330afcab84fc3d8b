// The database commands of the real program as a new user runs them: install-db on a
// fresh home (a throwaway cluster of Debian's PostgreSQL 15 on a free loopback port)
// with the server then run on it, and restore of a backup folder into the run's
// PostgreSQL.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "cmd/tolvane/testproc_test.hpp"
#include "internal/backup/backup.hpp"
#include "internal/core/random.hpp"
#include "internal/pgha/pgha.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"

namespace kel {
namespace {

using ::testing::HasSubstr;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Stops the cluster in folder at once when the test ends, whatever state it is in.
struct clusterStopper {
  fs::path data;
  ~clusterStopper() {
    pgha::RunProgram(core::Context(), {}, "", "pg_ctl",
                     {"-D", data.string(), "-m", "immediate", "stop"}, {}, true, nullptr);
  }
};

TEST_F(Tolvane, InstallDBOnAFreshHomeThenRun) {
  // The home the test made is where the server account must reach the data folder.
  fs::permissions(home, fs::perms(0755));
  const int port = FreePort();
  const std::string password = core::RandomHex(12);
  dbURL =
      fmt::format("postgres://Plant%22Ops:{}@127.0.0.1:{}/tolvane?sslmode=disable", password, port);
  const fs::path data = home / "db" / "pgdata";
  clusterStopper stop{data};

  done first = cmd({"install-db", "--service", "", "--pgdata", data.string()});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "creating database cluster in " + data.string() +
                           "\n"
                           "starting PostgreSQL\n"
                           "creating role Plant\"Ops\n"
                           "creating database tolvane\n"
                           "Database ready.\n");
  EXPECT_TRUE(fs::exists(home / "config.yaml")) << "made with fresh secrets";
  const std::string pw = readAll(home / "pgsuper.pwd");
  EXPECT_THAT(pw, ::testing::MatchesRegex("[0-9a-f]{36}"));
  // Owner-only; the database account's group may read it when that is another account.
  auto acc = pgha::ServerAccount();
  ASSERT_TRUE(acc) << acc.err().Text();
  EXPECT_EQ(modeOf(home / "pgsuper.pwd"), acc->other ? 0640u : 0600u);
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_TRUE(readAll(data / "postgresql.conf")
                  .ends_with(fmt::format("\n# Tolvane\nport = {}\nlisten_addresses = 'localhost'\n",
                                         port)));
  EXPECT_TRUE(fs::exists(data / "postgres.log"));

  // The server runs on the database made.
  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(60s)) << server->Err();
  auto health =
      api::testing::Fetch("127.0.0.1:" + std::to_string(httpPort), {"GET", "/api/v1/health"});
  ASSERT_TRUE(health);
  EXPECT_THAT(health->body, HasSubstr("\"database\":\"ok\"")) << health->body;
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();

  // Again: the cluster, the role and the database are kept; nothing new is made.
  done again = cmd({"install-db", "--service", "", "--pgdata", data.string()});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "database cluster exists in " + data.string() +
                           ", keeping it\n"
                           "Database ready.\n");
  EXPECT_EQ(readAll(home / "pgsuper.pwd"), pw);

  // No password reaches the output.
  for (const std::string& text : {first.out, first.err, again.out, again.err}) {
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_EQ(text.find(pw), std::string::npos) << text;
  }
}

// Run by the account that owns the database files rather than by root: the programs
// run directly and pgsuper.pwd stays owner-only.
TEST_F(Tolvane, InstallDBAsTheDatabaseAccount) {
  auto acc = pgha::ServerAccount();
  ASSERT_TRUE(acc) << acc.err().Text();
  if (!acc->other) GTEST_SKIP() << "the test above runs as that account already";
  ASSERT_EQ(::chown(home.c_str(), acc->uid, acc->gid), 0);
  fs::permissions(home, fs::perms(0755));
  const int port = FreePort();
  dbURL = fmt::format("postgres://tolvane:{}@127.0.0.1:{}/tolvane?sslmode=disable",
                      core::RandomHex(12), port);
  const fs::path data = home / "pgdata";
  clusterStopper stop{data};
  std::vector<std::string> argv = {"/usr/sbin/runuser", "-u",         acc->name,   "--",
                                   KEL_TOLVANE,         "install-db", "--service", "",
                                   "--pgdata",          data.string()};
  Proc p(argv, env(), home, "as-db-account");
  ASSERT_EQ(p.Wait(60s), 0) << p.Out() << p.Err();
  EXPECT_TRUE(p.Out().ends_with("creating database tolvane\nDatabase ready.\n")) << p.Out();
  EXPECT_THAT(readAll(home / "pgsuper.pwd"), ::testing::MatchesRegex("[0-9a-f]{36}"));
  EXPECT_EQ(modeOf(home / "pgsuper.pwd"), 0600u);
}

int64_t probes(const std::string& url) {
  const core::Context ctx;
  auto st = store::Store::Open(ctx, url);
  if (!st) return -1;
  int64_t n = -1;
  if ((*st)
          ->Pool()
          .QueryRow(ctx, "SELECT count(*) FROM settings WHERE key = 'restore_probe'")
          .Scan(n))
    n = -1;
  (*st)->Close();
  return n;
}

kel::Err exec(const std::string& url, const std::string& sql) {
  const core::Context ctx;
  auto st = store::Store::Open(ctx, url);
  if (!st) return st.err();
  auto r = (*st)->Pool().Exec(ctx, sql);
  (*st)->Close();
  return r ? kel::Err() : r.err();
}

TEST_F(Tolvane, RestoreABackupFolder) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  done m = cmd({"migrate"});  // also makes the configuration
  ASSERT_EQ(m.code, 0) << m.err;
  ASSERT_FALSE(exec(dbURL, "INSERT INTO settings (key, value) VALUES ('restore_probe', '1')"));
  fs::create_directories(home / "data");
  std::ofstream(home / "data" / "audit.anchor") << "anchor at the backup";

  backup::RunnerOptions o;
  o.DBURL = dbURL;
  o.Home = home.string();
  o.ConfigPath = (home / "config.yaml").string();
  o.Settings = [](const core::Context&) { return backup::Settings{}; };
  backup::Runner runner(std::move(o));
  Result<backup::Backup> b = runner.Now(core::Context());
  ASSERT_TRUE(b) << b.err().Text();
  const fs::path folder = home / "backups" / b->name;

  ASSERT_FALSE(exec(dbURL, "DELETE FROM settings WHERE key = 'restore_probe'"));
  std::ofstream(home / "data" / "audit.anchor", std::ios::trunc) << "anchor of later";
  done r = cmd({"restore", "--yes", folder.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Start the service again"));
  EXPECT_THAT(r.out, HasSubstr("copy its config.yaml"));
  EXPECT_EQ(probes(dbURL), 1) << "the deleted row is back";
  EXPECT_EQ(readAll(home / "data" / "audit.anchor"), "anchor at the backup");
  EXPECT_EQ(modeOf(home / "data" / "audit.anchor"), 0600u);

  // A dump cut short fails part-way through, after its drops: the one transaction
  // leaves the database as it was.
  ASSERT_FALSE(exec(dbURL, "DELETE FROM settings WHERE key = 'restore_probe'"));
  const fs::path dump = folder / "tolvane.dump";
  fs::resize_file(dump, fs::file_size(dump) / 2);
  r = cmd({"restore", "--yes", folder.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("error: pg_restore: ")) << r.out << r.err;
  EXPECT_EQ(probes(dbURL), 0) << "the database is unchanged";
  done migrate = cmd({"migrate"});
  EXPECT_EQ(migrate.code, 0) << migrate.err;
  EXPECT_EQ(migrate.out, "Database is up to date.\n") << "its schema is whole";

  r = cmd({"restore", "--yes", (home / "backups").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr((home / "backups").string() + " has no tolvane.dump"));
}

}  // namespace
}  // namespace kel
