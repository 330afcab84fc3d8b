// The operator runtime and the page designer against the real program: a fresh server
// with a simulated machine, driven through headless Chromium by the client's script.
#include <gtest/gtest.h>

#include "cmd/tolvane/testproc_test.hpp"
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
  const std::string script = std::string("cd '") + KEL_WEB_DIR +
                             "' && exec node --test --test-reporter=spec e2e/real-pages.test.mjs";
  Proc e2e({"/bin/sh", "-c", script},
           {"KEL_E2E_URL=http://127.0.0.1:" + std::to_string(httpPort),
            "KEL_E2E_SIM=127.0.0.1:" + std::to_string(simPort), "KEL_E2E_SHOTS=" + shots.string()},
           home, "e2e");
  const int code = e2e.Wait(240s);
  EXPECT_EQ(code, 0) << e2e.Out() << e2e.Err();
  // Every case ran: none skipped for a missing setting, none left unfinished. A skipped
  // suite counts no tests at all, so "tests 0" is the sign of a skip there.
  for (const char* tally : {"fail 0", "skipped 0", "cancelled 0"})
    EXPECT_NE(e2e.Out().find(tally), std::string::npos) << tally << "\n" << e2e.Out();
  EXPECT_EQ(e2e.Out().find("tests 0"), std::string::npos) << e2e.Out();
  EXPECT_TRUE(fs::exists(shots / "runtime-all-types.png")) << shots;

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
