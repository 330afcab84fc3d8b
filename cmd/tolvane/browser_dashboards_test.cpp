// Report dashboards against the real program: a fresh server with a simulated machine,
// driven through headless Chromium by the client's script.
#include <gtest/gtest.h>

#include "cmd/tolvane/browserrun_test.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

// A dashboard shared with a supervisor draws its static table, the most frequent alarms
// and the current values of a gauge and a lamp on the supervisor's screen.
TEST_F(Tolvane, BrowserDashboardForASupervisor) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  auto cfg = migrateAndAddSimulatedMachine();
  ASSERT_TRUE(cfg) << cfg.err().Text();

  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();

  const fs::path shots = fs::path(KEL_ARTEFACT_DIR) / "browser-dashboards";
  fs::remove_all(shots);
  RunBrowserScript("real-dashboards.test.mjs",
                   {"KEL_E2E_URL=http://127.0.0.1:" + std::to_string(httpPort),
                    "KEL_E2E_SHOTS=" + shots.string()},
                   home);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
