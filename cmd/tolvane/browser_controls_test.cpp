// Controls and displays of a published screen against the real program, in the operator
// runtime and the designer: a fresh server with writes on, driven through headless
// Chromium by the client's script.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "cmd/tolvane/browserrun_test.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

// An internal machine's setpoint and temperature on one page: labels, units, the gauge's
// marks and the trend's note as drawn, the confirmation's title, the page background.
TEST_F(Tolvane, BrowserDrawsControlsAndDisplaysAsTheySay) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  done m = cmd({"migrate"});
  ASSERT_EQ(m.code, 0) << m.err;
  // The confirmation of a write is asked for only while writes are on.
  ::setenv("TOLVANE_WRITES_ENABLED", "true", 1);
  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();

  const fs::path shots = fs::path(KEL_ARTEFACT_DIR) / "browser-controls";
  fs::remove_all(shots);
  RunBrowserScript("real-controls.test.mjs",
                   {"KEL_E2E_URL=http://127.0.0.1:" + std::to_string(httpPort),
                    "KEL_E2E_SHOTS=" + shots.string()},
                   home);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
