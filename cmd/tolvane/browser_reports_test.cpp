// Publishing, an MQTT machine and reports against the real program: a fresh server with
// a simulated machine and the Sparkplug edge node on its embedded broker, driven through
// headless Chromium by the client's script.
#include <gtest/gtest.h>

#include "cmd/tolvane/browserrun_test.hpp"

namespace kel {
namespace {

// The node online on the publishing screen and its birth seen by mosquitto_sub; a wrong
// MQTT password shown at its field; a report made now, its PDF read back and signed with
// a wrong, then the right password; a dashboard's PDF shown in the page and downloaded.
TEST_F(ServerRun, BrowserPublishingAndReports) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase());
  extraEnv = {"TOLVANE_SPARKPLUG_ENABLED=1"};
  ASSERT_NO_FATAL_FAILURE(Serve());
  RunBrowserScript("real-reports.test.mjs",
                   {URLSetting(),
                    "KEL_E2E_MQTT=127.0.0.1:" + std::to_string(mqttPort) + "," +
                        cfg->MQTT.Username + "," + cfg->MQTT.Password,
                    "KEL_E2E_SHOTS=" + ShotsFolder("browser-reports").string()},
                   home);
  Stop();
}

}  // namespace
}  // namespace kel
