// Operator writes, hold-to-run controls and alarms in headless Chromium against the real
// program and a regbench machine: the client's end-to-end script does the browsing and
// reads the device itself over Modbus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>

#include "cmd/tolvane/browserrun_test.hpp"
#include "internal/core/testing/program.hpp"

namespace kel {
namespace {

TEST_F(ServerRun, BrowserOperatesWritesHoldsAndAlarmsOnRegbench) {
  kel::testing::Program bench({KEL_REGBENCH, "-port", "0"});
  auto listening = listenAddr(bench);
  ASSERT_TRUE(listening) << listening.err().Text();
  const std::string addr = *listening;

  ASSERT_NO_FATAL_FAILURE(FreshDatabase(false));
  // Control is what this run is about: on, whatever the environment says.
  ::setenv("TOLVANE_WRITES_ENABLED", "true", 1);
  ASSERT_NO_FATAL_FAILURE(Serve());
  const std::string out =
      RunBrowserScript("real-ops.test.mjs", {URLSetting(), "KEL_E2E_REGBENCH=" + addr}, home);
  // The measured release and alarm times are in the script's log.
  std::cout << out;
  EXPECT_EQ(out.find("pass 0"), std::string::npos) << out;
  Stop();
}

}  // namespace
}  // namespace kel
