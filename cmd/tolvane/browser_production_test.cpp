// Production records and administration against the real program: a fresh server with a
// simulated machine, driven through headless Chromium by the client's script; the backup
// it takes from the screen is then restored into a throwaway database.
#include <gtest/gtest.h>

#include <fstream>

#include "cmd/tolvane/browserrun_test.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"

namespace kel {
namespace {

// Every production and administration screen at 1280x800, a maintenance plan refused
// and saved, a backup taken, listed and confirmed for restore, and an operator's
// logbook entry and record row from an HMI page with a refused value; a supervisor reads
// and changes a row of an outside database made here. The restore command the screen
// gives then brings the logbook entry back in another database.
TEST_F(ServerRun, BrowserProductionAndAdministration) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase());

  // The outside database a supervisor browses: another database on the same server.
  auto outside = pgtest::EmptyDatabase();
  ASSERT_TRUE(outside) << outside.err().Text();
  {
    const core::Context ctx;
    auto st = store::Store::Open(ctx, (*outside)->URL());
    ASSERT_TRUE(st) << st.err().Text();
    for (const char* sql :
         {"CREATE TABLE batches (id integer PRIMARY KEY, product text NOT NULL, qty integer)",
          "INSERT INTO batches SELECT i, 'Bracket ' || i, i * 10 FROM generate_series(1, 60) i"}) {
      auto done = (*st)->Pool().Exec(ctx, sql);
      ASSERT_TRUE(done) << done.err().Text();
    }
    (*st)->Close();
  }

  ASSERT_NO_FATAL_FAILURE(Serve());
  const fs::path nameFile = home / "backup-name";
  RunBrowserScript(
      "real-production.test.mjs",
      {URLSetting(), "KEL_E2E_SHOTS=" + ShotsFolder("browser-production").string(),
       "KEL_E2E_BACKUP_NAME=" + nameFile.string(), "KEL_E2E_SQL_URL=" + (*outside)->URL()},
      home);
  Stop();

  std::string name;
  std::ifstream(nameFile) >> name;
  ASSERT_FALSE(name.empty()) << "the script made no backup";
  auto other = pgtest::EmptyDatabase();
  ASSERT_TRUE(other) << other.err().Text();
  dbURL = (*other)->URL();
  done r = cmd({"restore", "--yes", (home / "backups" / name).string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  const core::Context ctx;
  auto st = store::Store::Open(ctx, dbURL);
  ASSERT_TRUE(st) << st.err().Text();
  int64_t n = 0;
  kel::Err e = (*st)
                   ->Pool()
                   .QueryRow(ctx, "SELECT count(*) FROM logbook_entries WHERE note = $1",
                             {std::string("Written before the backup")})
                   .Scan(n);
  (*st)->Close();
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(n, 1) << "the restored database holds the entry written before the backup";
}

}  // namespace
}  // namespace kel
