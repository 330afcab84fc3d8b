// Report dashboards against the real program: a fresh server with a simulated machine,
// driven through headless Chromium by the client's script.
#include <gtest/gtest.h>

#include "cmd/tolvane/browserrun_test.hpp"

namespace kel {
namespace {

// A dashboard shared with a supervisor draws its static table, the most frequent alarms
// and the current values of a gauge and a lamp on the supervisor's screen.
TEST_F(ServerRun, BrowserDashboardForASupervisor) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase());
  ASSERT_NO_FATAL_FAILURE(Serve());
  RunBrowserScript("real-dashboards.test.mjs",
                   {URLSetting(), "KEL_E2E_SHOTS=" + ShotsFolder("browser-dashboards").string()},
                   home);
  Stop();
}

}  // namespace
}  // namespace kel
