// A maintenance notice end to end: the job, the notifier's rules and queue (as the app
// wires them) and the npm SMTP peer on loopback, against PostgreSQL.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/maintenance/job.hpp"
#include "internal/maintenance/workorders.hpp"
#include "internal/notify/notify.hpp"
#include "internal/notify/smtp_peer_testing.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::maintenance {
namespace {

using namespace std::chrono_literals;

class JobPeer : public tablelog::testing::TableDB {
 protected:
  std::unique_ptr<notify::Notifier> notifier =
      notify::Notifier::New(core::Logger(), [] { return std::string("Plant A"); });
  notify::testing::MailPeer peer;
  core::CancelFunc stop;
  std::thread loop;

  void SetUp() override {
    if (auto why = notify::testing::Unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(peer.Start("kel-maintenance-smtp"));
    TableDB::SetUp();
    if (HasFatalFailure()) return;
    notify::Config c = peer.Plain();
    notify::Rule maint;
    maint.name = "Maintenance";
    maint.enabled = true;
    maint.channel = "email";
    maint.to = {"maint@example.com"};
    maint.events = {"maintenance"};
    notify::Rule sys = maint;
    sys.name = "System";
    sys.to = {"it@example.com"};
    sys.events = {"system"};
    c.rules = {maint, sys};
    notifier->SetConfig(c);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    stop = cancel;
    loop = std::thread([this, ctx = ctx] { notifier->Run(ctx); });
  }
  void TearDown() override {
    if (stop) stop();
    if (loop.joinable()) loop.join();
    TableDB::TearDown();
  }
};

TEST_F(JobPeer, ADuePlanIsAnnouncedThroughTheMaintenanceRule) {
  PlanInput in;
  in.MachineID = machine;
  in.Task = "Grease";
  in.Priority = "medium";
  in.IntervalCount = 7;
  in.IntervalUnit = "day";
  const WallTime now = std::chrono::floor<std::chrono::seconds>(core::RealClock().Now());
  in.LastDoneAt = now - 24h * 8;
  auto id = CreatePlan(ctx, pool(), in);
  ASSERT_TRUE(id) << id.err().Text();

  Job job;
  job.DB = &pool();
  job.Loc = date::locate_zone("Europe/Berlin");
  notify::Notifier& n = *notifier;
  job.Notify = [&n](std::string_view t, std::string_view b) { n.Maintenance(t, b); };
  ASSERT_FALSE(job.Tick(ctx, now));
  auto orders = ListWorkOrders(ctx, pool(), {});
  ASSERT_TRUE(orders);
  ASSERT_EQ(orders->size(), 1u);

  // Raised, then overdue at once (its due date is a day past): two mails, both only to
  // the maintenance rule's address.
  std::vector<std::string> mails = peer.Mails(2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(notify::testing::HeaderOf(mails[0], "Subject"),
            "[Plant A] Maintenance due: press – Grease");
  EXPECT_NE(mails[0].find("Work order #" + std::to_string((*orders)[0].ID) + " was raised"),
            std::string::npos)
      << mails[0];
  EXPECT_EQ(notify::testing::HeaderOf(mails[1], "Subject"),
            "[Plant A] Maintenance overdue: press – Grease");
  EXPECT_EQ(peer.Recipients(),
            (std::vector<std::string>{"maint@example.com", "maint@example.com"}));
}

}  // namespace
}  // namespace kel::maintenance
