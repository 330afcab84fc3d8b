// Recipes against the real program: a fresh server with a simulated machine, driven
// through headless Chromium by the client's script.
#include <gtest/gtest.h>

#include "cmd/tolvane/browserrun_test.hpp"

namespace kel {
namespace {

// A template over three writable tags, a recipe captured, changed, approved by a second
// administrator and loaded; the simulator holds the values and the batch record lists
// the load. A refused value, a viewer's refused load and the CSV round trip.
TEST_F(ServerRun, BrowserRecipesOnTheSimulatedMachine) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase());
  ASSERT_NO_FATAL_FAILURE(Serve());

  RunBrowserScript(
      "real-recipes.test.mjs",
      {URLSetting(), SimSetting(), "KEL_E2E_SHOTS=" + ShotsFolder("browser-recipes").string()},
      home);
  Stop();
}

}  // namespace
}  // namespace kel
