// Operator writes, hold-to-run controls and alarms in headless Chromium against the real
// program and a regbench machine: the client's end-to-end script does the browsing and
// reads the device itself over Modbus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>

#include "cmd/tolvane/testproc_test.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

TEST_F(Tolvane, BrowserOperatesWritesHoldsAndAlarmsOnRegbench) {
  kel::testing::Program bench({KEL_REGBENCH, "-port", "0"});
  auto listening = listenAddr(bench);
  ASSERT_TRUE(listening) << listening.err().Text();
  const std::string addr = *listening;

  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  done m = cmd({"migrate"});
  ASSERT_EQ(m.code, 0) << m.err;

  // Control is what this run is about: on, whatever the environment says.
  ::setenv("TOLVANE_WRITES_ENABLED", "true", 1);
  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();

  const std::string script = std::string("cd '") + KEL_WEB_DIR +
                             "' && exec node --test --test-reporter=spec e2e/real-ops.test.mjs";
  Proc e2e({"/bin/sh", "-c", script},
           {"KEL_E2E_URL=http://127.0.0.1:" + std::to_string(httpPort), "KEL_E2E_REGBENCH=" + addr},
           home, "e2e");
  const int code = e2e.Wait(240s);
  EXPECT_EQ(code, 0) << e2e.Out() << e2e.Err();
  // Every case ran: none skipped for want of the environment, none failed.
  const std::string out = e2e.Out();
  // The measured release and alarm times are in the script's log.
  std::cout << out;
  EXPECT_NE(out.find("fail 0"), std::string::npos) << out;
  EXPECT_NE(out.find("skipped 0"), std::string::npos) << out;
  EXPECT_EQ(out.find("pass 0"), std::string::npos) << out;

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
