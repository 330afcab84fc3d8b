// An over-target mail end to end: the watcher, the notifier's mail files onto the npm
// SMTP peer on loopback (as the app wires them), against PostgreSQL.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/energy/testutil_test.hpp"
#include "internal/energy/watcher.hpp"
#include "internal/notify/notify.hpp"
#include "internal/notify/smtp_peer_testing.hpp"

namespace kel::energy {
namespace {

namespace fs = std::filesystem;
using testing::T;

class WatcherPeer : public testing::EnergyDB {
 protected:
  std::unique_ptr<notify::Notifier> notifier =
      notify::Notifier::New(core::Logger(), [] { return std::string("Plant A"); });
  notify::testing::Peer peer;
  fs::path dir;

  void SetUp() override {
    if (!fs::exists(notify::testing::kPeer / "node_modules/smtp-server"))
      GTEST_FAIL() << "test/peers/smtp is not installed (scripts/setup)";
    dir = fs::temp_directory_path() / ("kel-energy-smtp-" + std::to_string(getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(notify::testing::makeCerts(dir));
    ASSERT_TRUE(peer.Start(dir));
    EnergyDB::SetUp();
    if (HasFatalFailure()) return;
    notify::Config c;
    c.via = "smtp";
    c.smtp = {"127.0.0.1", peer.Port("plain"), "none", "", "", "Kelvanor <k@example.com>"};
    notifier->SetConfig(c);
  }
  void TearDown() override {
    EnergyDB::TearDown();
    fs::remove_all(dir);
  }
};

TEST_F(WatcherPeer, OverTargetMailReachesTheMailServer) {
  Watcher w;
  w.DB = &pool();
  w.Loc = berlin;
  notify::Notifier& n = *notifier;
  w.Mail = [&n](const core::Context& ctx, const std::vector<std::string>& to,
                std::string_view subject,
                std::string_view body) { return n.MailFiles(ctx, to, subject, body, {}); };
  Meter m = meter("Press main", total);
  m.DailyTarget = 100;
  m.Alert = true;
  m = create(m);
  ASSERT_FALSE(SaveSettings(ctx, pool(), Settings{{"energy@example.com"}, false}));
  logTotal({{"2026-03-05T00:00:00Z", 1000}, {"2026-03-05T08:50:00Z", 1150}});
  ASSERT_FALSE(w.Check(ctx, T("2026-03-05T09:00:00Z")));
  std::optional<std::string> raw = peer.Data("plain");
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("To: energy@example.com"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("Press main over its daily target"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("used 150.00 kWh today"), std::string::npos) << *raw;
  EXPECT_TRUE(scalar<bool>("SELECT notified FROM energy_target_events"));
}

}  // namespace
}  // namespace kel::energy
