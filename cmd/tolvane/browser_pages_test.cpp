// The operator runtime and the page designer against the real program: a fresh server
// with a simulated machine, driven through headless Chromium by the client's script.
#include <gtest/gtest.h>

#include "cmd/tolvane/browserrun_test.hpp"

namespace kel {
namespace {

// Published pages bound to the simulated machine: an operator watches and starts it, a
// viewer is refused, the page of every component type draws, and a page built in the
// designer reaches the runtime while two tabs contend for its edit lock.
TEST_F(ServerRun, BrowserPagesOnTheSimulatedMachine) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase());
  ASSERT_NO_FATAL_FAILURE(Serve());

  // The screenshot of the page of every component stays in the test artefacts.
  const fs::path shots = ShotsFolder("browser-pages");
  RunBrowserScript("real-pages.test.mjs",
                   {URLSetting(), SimSetting(), "KEL_E2E_SHOTS=" + shots.string()}, home);
  EXPECT_TRUE(fs::exists(shots / "runtime-all-types.png")) << shots;
  Stop();
}

}  // namespace
}  // namespace kel
