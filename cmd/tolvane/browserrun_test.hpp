// Runs one of the browser client's end-to-end scripts (web/e2e) against a running server
// and checks that every case of it ran and passed; the folder its screenshots go to.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/tolvane/serverrun_test.hpp"
#include "cmd/tolvane/testproc_test.hpp"

namespace kel {

// The script run to its end with env, its settings (KEL_E2E_URL and the rest), and its exit
// checked. Its output, for further checks.
inline std::string RunScript(const std::string& script, const std::vector<std::string>& env,
                             const fs::path& home, std::chrono::milliseconds limit = 240s) {
  std::string cmd = "cd '";
  cmd += KEL_WEB_DIR;
  cmd += "' && exec node --test --test-reporter=spec e2e/";
  cmd += script;
  Proc e2e({"/bin/sh", "-c", cmd}, env, home, "e2e");
  const int code = e2e.Wait(limit);
  const std::string out = e2e.Out();
  EXPECT_EQ(code, 0) << out << e2e.Err();
  return out;
}

// RunScript, and every case ran: none skipped for a missing setting, none left unfinished.
// A skipped suite counts no tests at all, so "tests 0" is the sign of a skip there.
inline std::string RunBrowserScript(const std::string& script, const std::vector<std::string>& env,
                                    const fs::path& home, std::chrono::milliseconds limit = 240s) {
  const std::string out = RunScript(script, env, home, limit);
  for (const char* tally : {"fail 0", "skipped 0", "cancelled 0"})
    EXPECT_NE(out.find(tally), std::string::npos) << tally << "\n" << out;
  EXPECT_EQ(out.find("tests 0"), std::string::npos) << out;
  return out;
}

// The folder for a script's screenshots under the test artefacts, emptied first: it
// outlives the test's home folder.
inline fs::path ShotsFolder(const std::string& name) {
  const fs::path shots = fs::path(KEL_ARTEFACT_DIR) / name;
  fs::remove_all(shots);
  return shots;
}

}  // namespace kel
