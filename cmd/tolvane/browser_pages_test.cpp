// The operator runtime and the page designer against the real program: a fresh server
// with a simulated machine, driven through headless Chromium by the client's script.
#include <gtest/gtest.h>

#include "cmd/tolvane/browserrun_test.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

// Published pages bound to the simulated machine: an operator watches and starts it, a
// viewer is refused, the page of every component type draws, and a page built in the
// designer reaches the runtime while two tabs contend for its edit lock.
TEST_F(Tolvane, BrowserPagesOnTheSimulatedMachine) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  int simPort = 0;
  auto cfg = migrateAndAddSimulatedMachine([&](model::Machine& m) { simPort = m.Port; });
  ASSERT_TRUE(cfg) << cfg.err().Text();

  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();

  // The screenshot of the page of every component outlives the test's home folder.
  const fs::path shots = fs::path(KEL_ARTEFACT_DIR) / "browser-pages";
  fs::remove_all(shots);
  RunBrowserScript(
      "real-pages.test.mjs",
      {"KEL_E2E_URL=http://127.0.0.1:" + std::to_string(httpPort),
       "KEL_E2E_SIM=127.0.0.1:" + std::to_string(simPort), "KEL_E2E_SHOTS=" + shots.string()},
      home);
  EXPECT_TRUE(fs::exists(shots / "runtime-all-types.png")) << shots;

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
