// Browsing a Logix controller against the real program: a fresh server and a cipbench
// controller, driven through headless Chromium by the client's script.
#include <gtest/gtest.h>

#include "cmd/tolvane/browserrun_test.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

// The controller's tags browsed, added and saved from the machine's page: names and types
// as the controller gives them, writable as it says, Write… only on writable tags.
TEST_F(Tolvane, BrowserBrowsesALogixController) {
  kel::testing::Program sim({KEL_CIPBENCH, "-listen", "127.0.0.1:0", "-udp", "127.0.0.1:0"});
  auto line = sim.ReadLine(20s);
  ASSERT_TRUE(line) << sim.Stderr(1s);
  const std::string prefix = "Logix simulator on ";
  ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
  const std::string addr = line->substr(prefix.size(), line->find(',') - prefix.size());

  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  done m = cmd({"migrate"});
  ASSERT_EQ(m.code, 0) << m.err;
  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();

  const fs::path shots = fs::path(KEL_ARTEFACT_DIR) / "browser-browse";
  fs::remove_all(shots);
  RunBrowserScript("real-browse.test.mjs",
                   {"KEL_E2E_URL=http://127.0.0.1:" + std::to_string(httpPort),
                    "KEL_E2E_CIP=" + addr, "KEL_E2E_SHOTS=" + shots.string()},
                   home);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
