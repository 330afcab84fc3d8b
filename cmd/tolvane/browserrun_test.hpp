// Runs one of the browser client's end-to-end scripts (web/e2e) against a running server
// and checks that every case of it ran and passed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/tolvane/testproc_test.hpp"

namespace kel {

// env: the script's settings (KEL_E2E_URL and the rest). Its output, for further checks.
inline std::string RunBrowserScript(const std::string& script, std::vector<std::string> env,
                                    const fs::path& home) {
  std::string cmd = "cd '";
  cmd += KEL_WEB_DIR;
  cmd += "' && exec node --test --test-reporter=spec e2e/";
  cmd += script;
  Proc e2e({"/bin/sh", "-c", cmd}, env, home, "e2e");
  const int code = e2e.Wait(240s);
  const std::string out = e2e.Out();
  EXPECT_EQ(code, 0) << out << e2e.Err();
  // Every case ran: none skipped for a missing setting, none left unfinished. A skipped
  // suite counts no tests at all, so "tests 0" is the sign of a skip there.
  for (const char* tally : {"fail 0", "skipped 0", "cancelled 0"})
    EXPECT_NE(out.find(tally), std::string::npos) << tally << "\n" << out;
  EXPECT_EQ(out.find("tests 0"), std::string::npos) << out;
  return out;
}

}  // namespace kel
