// An over-target mail end to end: the watcher, the notifier's mail files onto the npm
// SMTP peer on loopback (as the app wires them), against PostgreSQL.
#include <gtest/gtest.h>
#include "internal/energy/testutil_test.hpp"
#include "internal/energy/watcher.hpp"
#include "internal/notify/notify.hpp"
#include "internal/notify/smtp_peer_testing.hpp"

namespace kel::energy {
namespace {

using kel::testing::At;

class WatcherPeer : public testing::EnergyDB {
 protected:
  std::unique_ptr<notify::Notifier> notifier =
      notify::Notifier::New(core::Logger(), [] { return std::string("Plant A"); });
  notify::testing::MailPeer peer;

  void SetUp() override {
    if (auto why = notify::testing::Unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(peer.Start("kel-energy-smtp"));
    EnergyDB::SetUp();
    if (HasFatalFailure()) return;
    notifier->SetConfig(peer.Plain());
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
  m.MachineID = machine;
  m.Area = "Hall B";
  m.DailyTarget = 100;
  m.Alert = true;
  m = create(m);
  ASSERT_FALSE(SaveSettings(ctx, pool(),
                            Settings{{"energy@example.com", "Shift <shift@example.com>"}, false}));
  logTotal({{"2026-03-05T00:00:00Z", 1000}, {"2026-03-05T08:50:00Z", 1150}});
  ASSERT_FALSE(w.Check(ctx, At("2026-03-05T09:00:00Z")));
  std::optional<std::string> raw = peer.Data("plain");
  ASSERT_TRUE(raw);
  // One mail to every alert address, its text as the watcher wrote it.
  EXPECT_EQ(notify::testing::HeaderOf(*raw, "Subject"), "Press main over its daily target");
  EXPECT_EQ(peer.Recipients(),
            (std::vector<std::string>{"energy@example.com", "shift@example.com"}));
  EXPECT_NE(raw->find("used 150.00 kWh today"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("\r\nWhere: press \u00b7 Hall B\r\n"), std::string::npos) << *raw;
  EXPECT_EQ(peer.Mails(1).size(), 1u);
  EXPECT_TRUE(scalar<bool>("SELECT notified FROM energy_target_events"));
}

}  // namespace
}  // namespace kel::energy
