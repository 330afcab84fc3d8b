// Controls and displays of a published screen against the real program, in the operator
// runtime and the designer: a fresh server with writes on, driven through headless
// Chromium by the client's script.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "cmd/tolvane/browserrun_test.hpp"

namespace kel {
namespace {

// An internal machine's setpoint and temperature on one page: labels, units, the gauge's
// marks and the trend's note as drawn, the confirmation's title, the page background.
TEST_F(ServerRun, BrowserDrawsControlsAndDisplaysAsTheySay) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase(false));
  // The confirmation of a write is asked for only while writes are on.
  ::setenv("TOLVANE_WRITES_ENABLED", "true", 1);
  ASSERT_NO_FATAL_FAILURE(Serve());
  RunBrowserScript("real-controls.test.mjs",
                   {URLSetting(), "KEL_E2E_SHOTS=" + ShotsFolder("browser-controls").string()},
                   home);
  Stop();
}

}  // namespace
}  // namespace kel
