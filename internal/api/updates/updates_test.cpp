// The update routes through the router with a signed-in administrator.
#include "internal/api/updates/updates.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/backup/backup.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/store/audit.hpp"
#include "internal/updates/manager.hpp"
#include "internal/updates/testing.hpp"
#include "internal/updates/version.hpp"

namespace kel::api {
namespace {

namespace fs = std::filesystem;

// Runs a real update manager on a folder of its own, with the start of the installer replaced by a
// recorder. put() drops signed packages into that folder, a check request makes the manager see
// them, and an install request ends in launched instead of in a new process.
class UpdateSite : public testing::AdminSite {
 protected:
  // The process id keeps test processes running side by side out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("kel-apiupd-" + std::to_string(::getpid()));
  updates::testing::KeyPair keys;
  std::unique_ptr<updates::Manager> mgr;
  std::unique_ptr<UpdateRoutes> area;
  // Arguments of the latest launch; still empty means that no install got as far as starting the
  // installer.
  std::vector<std::string> launched;
  // Tests in one process compute the same path, so the folder has to go after each of them, or the
  // next would find the packages of the last.
  void TearDown() override {
    AccountSite::TearDown();
    fs::remove_all(dir);
  }
  // The manager comes first because the routes keep only a raw pointer to it; both are members, so
  // they last as long as the fixture.
  RouteHooks makeHooks() override {
    updates::Options o;
    o.Dir = dir.string();
    // The baseline for every test here: 1.2.0 and 1.3.0 count as newer than this.
    o.Current = "1.1.0";
    o.Key = keys.pub;
    o.Executable = "/proc/self/exe";
    // Returning an empty error reports a successful start, so the manager goes on as if the
    // installer were running.
    o.Launch = [this](const std::string&, const std::vector<std::string>& args) {
      launched = args;
      return kel::Err();
    };
    mgr = std::move(*updates::Manager::New(std::move(o)));
    area = std::make_unique<UpdateRoutes>(*srv, UpdateDeps{mgr.get(), backups(), &pool()});
    area->Register(routes);
    return AccountSite::makeHooks();
  }
  // A hook for derived fixtures, called while makeHooks fills in UpdateDeps.
  virtual backup::Runner* backups() { return nullptr; }
  // Writes a package whose payload is just the text "setup 1.2.0" for version 1.2.0, signed with
  // the key pair whose public half the manager was given. The stream is a temporary, so the file
  // is closed and complete when put returns. It creates no folder: dir must exist already.
  void put(const std::string& version) {
    const std::string setup = "setup " + version;
    std::ofstream(dir / updates::UpdateFileName(version, "windows"), std::ios::binary)
        << updates::testing::PackageBytes(setup,
                                          updates::InfoJSON(updates::testing::Complete(
                                              updates::Info{"", version, "", 0, "", ""}, setup)),
                                          keys);
  }
};

TEST_F(UpdateSite, CheckOffersTheNewestPackage) {
  Response w = call(admin, "GET", "/admin/update");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = *core::ParseJSON(w.Body());
  EXPECT_TRUE(v.at("available").is_null());
  EXPECT_FALSE(v.at("pair").as_bool());
  // Two newer packages at once, so the check has to choose; offering 1.3.0 shows that it goes for
  // the highest version.
  put("1.2.0");
  put("1.3.0");
  w = call(admin, "POST", "/admin/update/check");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  v = *core::ParseJSON(w.Body());
  EXPECT_EQ(v.at("available").at("version"), "1.3.0");
  EXPECT_EQ(v.at("available").at("source"), "folder");
  EXPECT_TRUE(v.at("rejected").as_array().empty());
  // The handlers look at no role themselves, so this 403 has to come from the routing in front of
  // them.
  testing::Browser user = signedIn("operator", "user");
  EXPECT_EQ(call(user, "GET", "/admin/update").Status(), 403);
}

TEST_F(UpdateSite, WithoutAManagerEveryRouteIsOff) {
  // A second set of routes that is never registered: its handlers are called directly, without
  // router or sign-in, so the answer can only come from the manager test each of them starts with.
  UpdateRoutes off(*srv, UpdateDeps{nullptr, nullptr, &pool()});
  for (auto route :
       {&UpdateRoutes::updateStatus, &UpdateRoutes::updateCheck, &UpdateRoutes::updateInstall}) {
    Request r = testing::MakeRequest(testing::RequestSpec("POST", "/admin/update", {}, "{}"));
    Response w;
    (off.*route)(w, r);
    EXPECT_EQ(w.Status(), 503);
    auto v = *core::ParseJSON(w.Body());
    EXPECT_EQ(v.at("error").at("code"), "UPDATES_OFF");
    EXPECT_EQ(v.at("error").at("message"), "Updates are not available on this server.");
  }
}

// The update routes only ask whether a Redundancy is set, so the values returned here do not
// matter to them.
struct FakePair final : Redundancy {
  std::vector<std::string> PartnerOrigins() const override { return {}; }
  std::string ServerName() const override { return "A"; }
  std::string Status(const core::Context&) const override { return "{}"; }
  kel::Err Switchover(const core::Context&) const override { return {}; }
};

// The refusals run before the successful install on purpose: once an install is running, further
// requests are answered with UPDATE_RUNNING, which is a 409 as well.
TEST_F(UpdateSite, Install) {
  put("1.2.0");
  ASSERT_EQ(call(admin, "POST", "/admin/update/check").Status(), 200);
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  };
  // 1.1.9 was never in the folder. The trailing space in "1.2.0 " shows that the version must
  // match the offer exactly, without trimming.
  const std::vector<Case> refusals = {
      {R"({"version":"1.1.9"})", 409, "UPDATE_GONE",
       "this update is no longer available; check again"},
      {R"({"version":"1.2.0 "})", 409, "UPDATE_GONE",
       "this update is no longer available; check again"},
  };
  for (const Case& c : refusals) {
    Response w = call(admin, "POST", "/admin/update/install", c.body);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    auto v = *core::ParseJSON(w.Body());
    EXPECT_EQ(v.at("error").at("code").as_string(), c.code) << w.Body();
    EXPECT_EQ(v.at("error").at("message").as_string(), c.message);
  }
  EXPECT_TRUE(launched.empty());
  Response w = call(admin, "POST", "/admin/update/install", R"({"version":"1.2.0"})");
  ASSERT_EQ(w.Status(), 202) << w.Body();
  auto v = *core::ParseJSON(w.Body());
  EXPECT_TRUE(v.at("installing").as_bool());
  EXPECT_EQ(v.at("target"), "1.2.0");
  // One command word and four flag and value pairs make 1 + 4 * 2 = 9. The flags sit at 1, 3, 5
  // and 7, each value right after its flag, so launched[6] belongs to --to.
  ASSERT_EQ(launched.size(), 9u);
  const std::vector<std::string> words = {launched[0], launched[1], launched[3], launched[5],
                                          launched[7]};
  EXPECT_EQ(words,
            (std::vector<std::string>{"update-run", "--installer", "--dir", "--to", "--sha256"}));
  EXPECT_EQ(launched[6], "1.2.0");
  w = call(admin, "POST", "/admin/update/install", R"({"version":"1.2.0"})");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(core::ParseJSON(w.Body())->at("error").at("code"), "UPDATE_RUNNING");
  store::AuditFilter f;
  f.Action = "update";
  f.Entity = "software";
  auto page = store::ListAudit(core::Context(), pool(), f);
  ASSERT_TRUE(page);
  // Four install requests were sent, two refused, one accepted and one turned away as already
  // running, yet there is one entry: only the accepted one is logged.
  ASSERT_EQ(page->Entries.size(), 1u);
  EXPECT_EQ(page->Entries[0].Username, "root");
  // Stored as jsonb, so compared as values.
  EXPECT_EQ(*core::ParseJSON(page->Entries[0].Details),
            *core::ParseJSON(R"({"before":{"version":"1.1.0"},"after":{"version":"1.2.0",)"
                             R"("source":"folder","skipBackup":false}})"));
}

TEST_F(UpdateSite, PairInstallsByHand) {
  FakePair pair;
  srv->SetRedundancy(&pair);
  put("1.2.0");
  Response w = call(admin, "POST", "/admin/update/check");
  EXPECT_TRUE(core::ParseJSON(w.Body())->at("pair").as_bool());
  w = call(admin, "POST", "/admin/update/install", R"({"version":"1.2.0"})");
  EXPECT_EQ(w.Status(), 409);
  auto v = *core::ParseJSON(w.Body());
  EXPECT_EQ(v.at("error").at("code"), "UPDATE_PAIR");
  EXPECT_EQ(v.at("error").at("message"),
            "This server is part of a pair. Update it by hand: first the Standby, then switch "
            "over, then the other server.");
  EXPECT_TRUE(launched.empty());
  // pair is a local and the server holds a plain pointer to it, so it is taken back before the
  // test body ends and the fixture is torn down.
  srv->SetRedundancy(nullptr);
}

// A backup runner that cannot find pg_dump: the backup before the install fails.
class UpdateSiteWithBrokenBackups : public UpdateSite {
 protected:
  std::unique_ptr<backup::Runner> runner;
  // The fixture keeps the runner, as UpdateDeps takes a plain pointer that must stay valid while
  // the routes are in use.
  backup::Runner* backups() override {
    backup::RunnerOptions o;
    o.DBURL = db->URL();
    o.Home = dir.string();
    o.Settings = [](const core::Context&) { return backup::Settings{}; };
    o.Tool = [](std::string_view, std::string_view) { return std::string(); };
    runner = std::make_unique<backup::Runner>(std::move(o));
    return runner.get();
  }
};

TEST_F(UpdateSiteWithBrokenBackups, AFailedBackupStopsTheInstallUnlessSkipped) {
  put("1.2.0");
  ASSERT_EQ(call(admin, "POST", "/admin/update/check").Status(), 200);
  Response w = call(admin, "POST", "/admin/update/install", R"({"version":"1.2.0"})");
  EXPECT_EQ(w.Status(), 409) << w.Body();
  auto v = *core::ParseJSON(w.Body());
  EXPECT_EQ(v.at("error").at("code"), "UPDATE_BACKUP_FAILED");
  EXPECT_EQ(v.at("error").at("message"),
            "The backup before the update failed: pg_dump was not found (expected in the pgsql/bin "
            "folder next to tolvane, or on PATH)");
  EXPECT_TRUE(launched.empty());
  // Getting 202 here rather than UPDATE_RUNNING also shows that the failed backup did not leave
  // the manager marked as installing.
  w = call(admin, "POST", "/admin/update/install", R"({"version":"1.2.0","skipBackup":true})");
  EXPECT_EQ(w.Status(), 202) << w.Body();
  EXPECT_FALSE(launched.empty());
}

}  // namespace
}  // namespace kel::api
