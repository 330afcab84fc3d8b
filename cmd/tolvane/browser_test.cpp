// The browser client against the real program: a fresh server with a simulated machine,
// driven through headless Chromium by the client's own end-to-end script.
#include <gtest/gtest.h>

#include "cmd/tolvane/testproc_test.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

TEST_F(Tolvane, BrowserSetsUpSignsInAndSeesLiveValues) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  auto cfg = migrateAndAddSimulatedMachine();
  ASSERT_TRUE(cfg) << cfg.err().Text();

  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();

  const std::string script = std::string("cd '") + KEL_WEB_DIR +
                             "' && exec node --test --test-reporter=spec e2e/flow.test.mjs";
  Proc e2e({"/bin/sh", "-c", script}, {"KEL_E2E_URL=http://127.0.0.1:" + std::to_string(httpPort)},
           home, "e2e");
  const int code = e2e.Wait(180s);
  EXPECT_EQ(code, 0) << e2e.Out() << e2e.Err();
  EXPECT_NE(e2e.Out().find("pass 2"), std::string::npos) << e2e.Out();

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

// A new administrator commissions a machine served by regbench, from connection test to
// trend and CSV, on a server with no machines of its own.
TEST_F(Tolvane, BrowserCommissionsRegbenchAndLogsItsTags) {
  kel::testing::Program bench({KEL_REGBENCH, "-port", "0"});
  auto listening = listenAddr(bench);
  ASSERT_TRUE(listening) << listening.err().Text();
  const std::string addr = *listening;

  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  done m = cmd({"migrate"});
  ASSERT_EQ(m.code, 0) << m.err;

  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();

  const std::string script = std::string("cd '") + KEL_WEB_DIR +
                             "' && exec node --test --test-reporter=spec e2e/real.test.mjs";
  Proc e2e({"/bin/sh", "-c", script},
           {"KEL_E2E_URL=http://127.0.0.1:" + std::to_string(httpPort), "KEL_E2E_REGBENCH=" + addr},
           home, "e2e");
  const int code = e2e.Wait(270s);
  EXPECT_EQ(code, 0) << e2e.Out() << e2e.Err();
  EXPECT_NE(e2e.Out().find("pass 1"), std::string::npos) << e2e.Out();

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
