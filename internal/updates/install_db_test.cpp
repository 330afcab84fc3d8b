// An install on behalf of a person: each refusal, and the one audit entry of an install
// that starts, against the run's PostgreSQL.
#include "internal/updates/install.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/backup/backup.hpp"
#include "internal/core/core.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/audit.hpp"
#include "internal/updates/manager.hpp"
#include "internal/updates/testing.hpp"
#include "internal/updates/version.hpp"

namespace kel::updates {
namespace {

namespace fs = std::filesystem;

class InstallDB : public pgtest::DBTest {
 protected:
  fs::path dir = fs::temp_directory_path() / ("kel-updinst-" + std::to_string(::getpid()));
  testing::KeyPair keys;
  std::unique_ptr<Manager> mgr;
  std::vector<std::string> launched;
  kel::Err launchErr;
  std::unique_ptr<backup::Runner> brokenBackups;

  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    Options o;
    o.Dir = dir.string();
    o.Current = "1.1.0";
    o.Key = keys.pub;
    o.Executable = "/proc/self/exe";
    o.Launch = [this](const std::string&, const std::vector<std::string>& args) {
      if (!launchErr) launched = args;
      return launchErr;
    };
    auto m = Manager::New(std::move(o));
    ASSERT_TRUE(m) << m.err().Text();
    mgr = std::move(*m);
    const std::string setup = "setup 1.2.0";
    std::ofstream(dir / UpdateFileName("1.2.0", "windows"), std::ios::binary)
        << testing::PackageBytes(
               setup, InfoJSON(testing::Complete(Info{"", "1.2.0", "", 0, "", ""}, setup)), keys);
    mgr->Scan();
    // pg_dump cannot be found: every backup fails.
    backup::RunnerOptions b;
    b.DBURL = db->URL();
    b.Home = dir.string();
    b.Settings = [](const core::Context&) { return backup::Settings{}; };
    b.Tool = [](std::string_view, std::string_view) { return std::string(); };
    brokenBackups = std::make_unique<backup::Runner>(std::move(b));
  }
  void TearDown() override {
    DBTest::TearDown();
    fs::remove_all(dir);
  }
  std::vector<store::AuditEntry> entries() { return auditLog({.Entity = "software"}); }
};

std::string codeOf(const kel::Err& e) {
  const core::Error* ce = kel::As<core::Error>(e);
  return ce ? ce->Code : e.Text();
}

TEST_F(InstallDB, RefusalsThenOneAuditedInstall) {
  const Actor sue{7, "sue"};
  struct Case {
    std::string name;
    InstallRequest q;
    bool brokenBackup = false, launchFails = false;
    std::string code;
  };
  const std::vector<Case> refusals = {
      {"pair", {"1.2.0", false, true}, false, false, "UPDATE_PAIR"},
      {"older version", {"1.1.9", false, false}, false, false, "UPDATE_GONE"},
      {"version with a space", {"1.2.0 ", false, false}, false, false, "UPDATE_GONE"},
      {"backup fails", {"1.2.0", false, false}, true, false, "UPDATE_BACKUP_FAILED"},
      {"helper does not start", {"1.2.0", true, false}, true, true, "UPDATE_FAILED"},
  };
  for (const Case& c : refusals) {
    launchErr = c.launchFails ? kel::Err::New("no helper") : kel::Err();
    kel::Err e =
        Install(ctx, *mgr, c.brokenBackup ? brokenBackups.get() : nullptr, &pool(), sue, c.q);
    EXPECT_EQ(codeOf(e), c.code) << c.name;
  }
  EXPECT_TRUE(launched.empty());
  // The entry is written before the helper starts: only the last refusal has one.
  ASSERT_EQ(entries().size(), 1u);

  launchErr = {};
  ASSERT_FALSE(Install(ctx, *mgr, brokenBackups.get(), &pool(), sue, {"1.2.0", true, false}));
  EXPECT_FALSE(launched.empty());
  EXPECT_EQ(codeOf(Install(ctx, *mgr, nullptr, &pool(), sue, {"1.2.0", true, false})),
            "UPDATE_RUNNING");
  const std::vector<store::AuditEntry> got = entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].UserID, std::optional<int64_t>(7));
  EXPECT_EQ(got[0].Username, "sue");
  EXPECT_EQ(got[0].Action, "update");
  EXPECT_EQ(got[0].EntityID, std::nullopt);
  EXPECT_EQ(*core::ParseJSON(got[0].Details),
            *core::ParseJSON(R"({"before":{"version":"1.1.0"},"after":{"version":"1.2.0",)"
                             R"("source":"folder","skipBackup":true}})"));
}

}  // namespace
}  // namespace kel::updates
