// Recipes against the real program: a fresh server with a simulated machine, driven
// through headless Chromium by the client's script.
#include <gtest/gtest.h>

#include "cmd/tolvane/testproc_test.hpp"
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
  const std::string script = std::string("cd '") + KEL_WEB_DIR +
                             "' && exec node --test --test-reporter=spec e2e/real-recipes.test.mjs";
  Proc e2e({"/bin/sh", "-c", script},
           {"KEL_E2E_URL=http://127.0.0.1:" + std::to_string(httpPort),
            "KEL_E2E_SIM=127.0.0.1:" + std::to_string(simPort), "KEL_E2E_SHOTS=" + shots.string()},
           home, "e2e");
  const int code = e2e.Wait(240s);
  EXPECT_EQ(code, 0) << e2e.Out() << e2e.Err();
  for (const char* tally : {"fail 0", "skipped 0", "cancelled 0"})
    EXPECT_NE(e2e.Out().find(tally), std::string::npos) << tally << "\n" << e2e.Out();
  EXPECT_EQ(e2e.Out().find("tests 0"), std::string::npos) << e2e.Out();

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
