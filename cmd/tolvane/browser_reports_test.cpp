// Publishing, an MQTT machine and reports against the real program: a fresh server with
// a simulated machine and the Sparkplug edge node on its embedded broker, driven through
// headless Chromium by the client's script.
#include <gtest/gtest.h>

#include "cmd/tolvane/browserrun_test.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

// The node online on the publishing screen and its birth seen by mosquitto_sub; a wrong
// MQTT password shown at its field; a report made now, its PDF read back and signed with
// a wrong, then the right password; a dashboard's PDF shown in the page and downloaded.
TEST_F(Tolvane, BrowserPublishingAndReports) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  auto cfg = migrateAndAddSimulatedMachine();
  ASSERT_TRUE(cfg) << cfg.err().Text();
  extraEnv = {"TOLVANE_SPARKPLUG_ENABLED=1"};

  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();

  const fs::path shots = fs::path(KEL_ARTEFACT_DIR) / "browser-reports";
  fs::remove_all(shots);
  RunBrowserScript("real-reports.test.mjs",
                   {"KEL_E2E_URL=http://127.0.0.1:" + std::to_string(httpPort),
                    "KEL_E2E_MQTT=127.0.0.1:" + std::to_string(mqttPort) + "," +
                        cfg->MQTT.Username + "," + cfg->MQTT.Password,
                    "KEL_E2E_SHOTS=" + shots.string()},
                   home);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
