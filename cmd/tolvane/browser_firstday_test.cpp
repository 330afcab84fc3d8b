// A new user's first day against the real program and a regbench machine: the alarms
// page, a value in the designer and the runtime, the test write, the tag grid and a
// disabled account, driven through headless Chromium by the client's script.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "cmd/tolvane/browserrun_test.hpp"
#include "internal/core/testing/program.hpp"

namespace kel {
namespace {

TEST_F(ServerRun, BrowserFirstDayScreensSayWhatIsThere) {
  kel::testing::Program bench({KEL_REGBENCH, "-port", "0"});
  auto listening = listenAddr(bench);
  ASSERT_TRUE(listening) << listening.err().Text();

  ASSERT_NO_FATAL_FAILURE(FreshDatabase(false));
  // The test write is offered only while writes are on.
  ::setenv("TOLVANE_WRITES_ENABLED", "true", 1);
  ASSERT_NO_FATAL_FAILURE(Serve());
  RunBrowserScript("real-firstday.test.mjs",
                   {URLSetting(), "KEL_E2E_REGBENCH=" + *listening,
                    "KEL_E2E_SHOTS=" + ShotsFolder("browser-firstday").string()},
                   home);
  Stop();
}

}  // namespace
}  // namespace kel
