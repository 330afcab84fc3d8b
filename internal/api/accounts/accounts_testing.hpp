// Test fixture of the account-administration and API-key tests: the sign-in fixture
// with every account handler and the key gate mounted through the route list, fakes
// for the page service's kiosk rotations, and the hooks that record what an account
// change set off (released controls, closed connections, change notices).
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "internal/api/accounts/apikeys.hpp"
#include "internal/api/accounts/auth_testing.hpp"
#include "internal/api/routes.hpp"

namespace kel::api::testing {

class FakeRotations final : public KioskRotations {
 public:
  Result<std::vector<RotationEntry>> KioskRotation(const core::Context&, int64_t userID) override {
    std::lock_guard lock(mu);
    return lists[userID];
  }
  kel::Err PutKioskRotation(const core::Context&, const Actor& who, int64_t userID,
                            const std::vector<RotationEntry>& entries) override {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].Seconds < 5 || entries[i].Seconds > 3600)
        return store::NewConflict("VALIDATION_FAILED", fmt::format("entries[{}].seconds", i),
                                  "Show each page for 5–3600 seconds.");
    lastActor = who;
    lists[userID] = entries;
    return {};
  }
  std::mutex mu;
  std::map<int64_t, std::vector<RotationEntry>> lists;
  Actor lastActor;
};

struct PresentPages final : PageService {};
struct NoReload final : AccessReloader, CatalogReloader {
  kel::Err Reload(const core::Context&) override {
    ++reloads;
    return {};
  }
  std::atomic<int> reloads{0};
};

class AccountSite : public AuthSite {
 protected:
  FakeRotations rotations;
  PresentPages pages;
  NoReload reloader;
  std::unique_ptr<APIKeys> keys;
  RouteSet routes;
  std::mutex mu;
  std::vector<int64_t> closedUsers;
  std::vector<std::pair<int64_t, std::string>> closedExcept;
  std::vector<std::string> notices;
  std::vector<int> levels;  // what pageLevel answers, front first; empty: 1
  std::filesystem::path dataDir;

  void editServer(ServerDeps& d) override {
    d.pages = &pages;
    d.access = &reloader;
    d.catalog = &reloader;
    dataDir = std::filesystem::temp_directory_path() /
              ("kel-accounts-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dataDir);
    d.dataDir = dataDir.string();
  }
  void editDeps(AccountDeps& a) override {
    a.access = &reloader;
    a.rotations = &rotations;
    a.closeUser = [this](int64_t id) {
      std::lock_guard lock(mu);
      closedUsers.push_back(id);
    };
    a.closeUserExcept = [this](int64_t id, std::string_view keep) {
      std::lock_guard lock(mu);
      closedExcept.emplace_back(id, keep);
    };
    a.changeNotice = [this](std::string_view n) {
      std::lock_guard lock(mu);
      notices.emplace_back(n);
    };
    a.pageLevel = [this](const core::Context&, const WritePrincipal&,
                         std::string_view) -> Result<int> {
      std::lock_guard lock(mu);
      if (levels.empty()) return 1;
      int l = levels.front();
      levels.erase(levels.begin());
      return l;
    };
  }
  RouteHooks makeHooks() override {
    APIKeyDeps k;
    k.db = &pool();
    keys = std::make_unique<APIKeys>(*srv, std::move(k));
    accounts->Register(routes);
    keys->Register(routes);
    return routes.Hooks();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
    AuthSite::TearDown();
  }

  // A signed-in browser of a new account.
  Browser signedIn(std::string_view name, std::string_view role = "user",
                   std::string_view password = "correct horse battery") {
    makeUser(name, password, role);
    Browser b;
    Response w = call(b, "POST", "/auth/login", login(name, password));
    EXPECT_EQ(w.Status(), 200) << w.Body();
    return b;
  }
  int64_t idOf(std::string_view name) {
    return scalar<int64_t>("SELECT id FROM users WHERE username = $1", {name});
  }
  // A page row of the given kind; its public id.
  std::string makePage(std::string_view publicID, std::string_view kind = "page") {
    exec("INSERT INTO pages (public_id, name, slug, kind, draft) VALUES ($1, $1, $2, $3, '{}')",
         {publicID, "p-" + std::string(publicID.substr(3)), kind});
    return std::string(publicID);
  }
};

// An AccountSite with an administrator ("root" unless named) signed in before each
// test, as the admin areas' tests begin.
class AdminSite : public AccountSite {
 protected:
  explicit AdminSite(std::string adminName = "root") : adminName_(std::move(adminName)) {}

  Browser admin;

  void SetUp() override {
    AccountSite::SetUp();
    if (HasFatalFailure()) return;
    admin = signedIn(adminName_, "admin");
  }

 private:
  std::string adminName_;
};

}  // namespace kel::api::testing
