// Browsing a Logix controller and an OPC UA server against the real program: a fresh
// server, a cipbench controller and a nodebench server, driven through headless Chromium
// by the client's script.
#include <gtest/gtest.h>

#include "cmd/tolvane/browserrun_test.hpp"
#include "internal/core/testing/program.hpp"

namespace kel {
namespace {

// The devices' tags browsed, added and saved from the machine's page: names, types and
// string lengths as the device gives them, writable as the device and the tag allow
// together, Write… only on writable tags, every field of a row kept on its own tag.
TEST_F(ServerRun, BrowserBrowsesALogixController) {
  kel::testing::Program sim({KEL_CIPBENCH, "-listen", "127.0.0.1:0", "-udp", "127.0.0.1:0"});
  auto line = sim.ReadLine(20s);
  ASSERT_TRUE(line) << sim.Stderr(1s);
  const std::string prefix = "Logix simulator on ";
  ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
  const std::string addr = line->substr(prefix.size(), line->find(',') - prefix.size());

  kel::testing::Program ua({KEL_NODEBENCH, "-port", "0"});
  auto uaLine = ua.ReadLine(20s);
  ASSERT_TRUE(uaLine) << ua.Stderr(1s);
  const size_t at = uaLine->find("opc.tcp://");
  ASSERT_NE(at, std::string::npos) << *uaLine;
  const std::string endpoint = uaLine->substr(at, uaLine->find(' ', at) - at);

  ASSERT_NO_FATAL_FAILURE(FreshDatabase(false));
  ASSERT_NO_FATAL_FAILURE(Serve());
  RunBrowserScript("real-browse.test.mjs",
                   {URLSetting(), "KEL_E2E_CIP=" + addr, "KEL_E2E_OPCUA=" + endpoint,
                    "KEL_E2E_SHOTS=" + ShotsFolder("browser-browse").string()},
                   home);
  Stop();
}

}  // namespace
}  // namespace kel
