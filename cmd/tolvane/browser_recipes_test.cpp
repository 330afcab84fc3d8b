// Recipes against the real program: a fresh server with a simulated machine, driven
// through headless Chromium by the client's script.
#include <gtest/gtest.h>

#include "cmd/tolvane/browserrun_test.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

// A template over three writable tags, a recipe captured, changed, approved by a second
// administrator and loaded; the simulator holds the values and the batch record lists
// the load. A refused value, a viewer's refused load and the CSV round trip.
TEST_F(Tolvane, BrowserRecipesOnTheSimulatedMachine) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  int simPort = 0;
  auto cfg = migrateAndAddSimulatedMachine([&](model::Machine& m) { simPort = m.Port; });
  ASSERT_TRUE(cfg) << cfg.err().Text();

  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();

  const fs::path shots = fs::path(KEL_ARTEFACT_DIR) / "browser-recipes";
  fs::remove_all(shots);
  RunBrowserScript(
      "real-recipes.test.mjs",
      {"KEL_E2E_URL=http://127.0.0.1:" + std::to_string(httpPort),
       "KEL_E2E_SIM=127.0.0.1:" + std::to_string(simPort), "KEL_E2E_SHOTS=" + shots.string()},
      home);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
