// The browser client against the real program: a fresh server with a simulated machine,
// driven through headless Chromium by the client's own end-to-end script.
#include <gtest/gtest.h>

#include "cmd/tolvane/browserrun_test.hpp"
#include "internal/core/testing/program.hpp"

namespace kel {
namespace {

TEST_F(ServerRun, BrowserSetsUpSignsInAndSeesLiveValues) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase());
  ASSERT_NO_FATAL_FAILURE(Serve());
  // The script's other cases want the mock server and skip here.
  const std::string out = RunScript("flow.test.mjs", {URLSetting()}, home, 180s);
  EXPECT_NE(out.find("pass 2"), std::string::npos) << out;
  Stop();
}

// A new administrator commissions a machine served by regbench, from connection test to
// trend and CSV, on a server with no machines of its own.
TEST_F(ServerRun, BrowserCommissionsRegbenchAndLogsItsTags) {
  kel::testing::Program bench({KEL_REGBENCH, "-port", "0"});
  auto listening = listenAddr(bench);
  ASSERT_TRUE(listening) << listening.err().Text();
  const std::string addr = *listening;

  ASSERT_NO_FATAL_FAILURE(FreshDatabase(false));
  ASSERT_NO_FATAL_FAILURE(Serve());
  const std::string out =
      RunBrowserScript("real.test.mjs", {URLSetting(), "KEL_E2E_REGBENCH=" + addr}, home, 270s);
  EXPECT_NE(out.find("pass 1"), std::string::npos) << out;
  Stop();
}

}  // namespace
}  // namespace kel
