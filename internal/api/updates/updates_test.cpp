// The update routes through the router with a signed-in administrator.
#include "internal/api/updates/updates.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/updates/manager.hpp"
#include "internal/updates/testing.hpp"
#include "internal/updates/version.hpp"

namespace kel::api {
namespace {

namespace fs = std::filesystem;

class UpdateSite : public testing::AccountSite {
 protected:
  fs::path dir = fs::temp_directory_path() / ("kel-apiupd-" + std::to_string(::getpid()));
  updates::testing::KeyPair keys;
  std::unique_ptr<updates::Manager> mgr;
  std::unique_ptr<UpdateRoutes> area;
  testing::Browser admin;
  void SetUp() override {
    AccountSite::SetUp();
    if (HasFatalFailure()) return;
    admin = signedIn("root", "admin");
  }
  void TearDown() override {
    AccountSite::TearDown();
    fs::remove_all(dir);
  }
  RouteHooks makeHooks() override {
    updates::Options o;
    o.Dir = dir.string();
    o.Current = "1.1.0";
    o.Key = keys.pub;
    mgr = std::move(*updates::Manager::New(std::move(o)));
    area = std::make_unique<UpdateRoutes>(*srv, mgr.get());
    area->Register(routes);
    return AccountSite::makeHooks();
  }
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
  put("1.2.0");
  put("1.3.0");
  w = call(admin, "POST", "/admin/update/check");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  v = *core::ParseJSON(w.Body());
  EXPECT_EQ(v.at("available").at("version"), "1.3.0");
  EXPECT_EQ(v.at("available").at("source"), "folder");
  EXPECT_TRUE(v.at("rejected").as_array().empty());
  testing::Browser user = signedIn("operator", "user");
  EXPECT_EQ(call(user, "GET", "/admin/update").Status(), 403);
}

}  // namespace
}  // namespace kel::api
