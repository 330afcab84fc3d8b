// A due plan's notice end to end: the job, the notifier with a rule taking maintenance
// events, and its mail to the npm SMTP peer on loopback, against PostgreSQL.
#include <date/tz.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "internal/maintenance/job.hpp"
#include "internal/maintenance/workorders.hpp"
#include "internal/notify/notify.hpp"
#include "internal/notify/smtp_peer_testing.hpp"
#include "internal/platform/smtp/mail.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the mail peer first, then the database, and configures the notifier last, because its
// configuration needs the port the running peer reports.
class JobPeer : public tablelog::testing::TableDB {
 protected:
  // The name returned here appears in the mail subject as the prefix [Plant A].
  std::unique_ptr<notify::Notifier> notifier =
      notify::Notifier::New(core::Logger(), [] { return std::string("Plant A"); });
  notify::testing::Peer peer;
  fs::path dir;

  void SetUp() override {
    if (!fs::exists(notify::testing::kPeer / "node_modules/smtp-server"))
      GTEST_FAIL() << "test/peers/smtp is not installed (scripts/setup)";
    // The process id keeps test processes running at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("kel-maint-smtp-" + std::to_string(getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(notify::testing::makeCerts(dir));
    ASSERT_TRUE(peer.Start(dir));
    TableDB::SetUp();
    if (HasFatalFailure()) return;
    notify::Config c;
    c.via = "smtp";
    c.smtp = {"127.0.0.1", peer.Port("plain"), "none", "", "", "Kelvanor <k@example.com>"};
    notify::Rule r;
    r.name = "Maintenance crew";
    r.enabled = true;
    r.channel = "email";
    r.to = {"crew@example.com"};
    // The job's notices enter through Notifier::Maintenance, and this rule sends that kind of
    // event to the crew's address.
    r.events = {"maintenance"};
    c.rules = {r};
    notifier->SetConfig(c);
  }
  void TearDown() override {
    TableDB::TearDown();
    fs::remove_all(dir);
  }
};

TEST_F(JobPeer, DuePlanMailReachesTheMailServer) {
  auto [nctx, stop] = core::WithCancel(core::Context::Background());
  std::thread loop([&n = *notifier, c = nctx] { n.Run(c); });
  // Ends the loop on every way out of the test, including an ASSERT that returns early: destroying
  // a thread that is still joinable would terminate the process. The stop has to come before the
  // join, or the join would wait on a loop nobody ended.
  struct joiner {
    std::function<void()> f;
    ~joiner() { f(); }
  } end{[&] {
    stop();
    loop.join();
  }};

  Job job;
  job.DB = &pool();
  job.Loc = date::locate_zone("Europe/Berlin");
  notify::Notifier& n = *notifier;
  job.Notify = [&n](std::string_view t, std::string_view b) { n.Maintenance(t, b); };
  const WallTime now = std::chrono::floor<std::chrono::seconds>(core::RealClock().Now());
  PlanInput in;
  in.MachineID = machine;
  in.Task = "Grease";
  in.Priority = "medium";
  in.IntervalCount = 7;
  in.IntervalUnit = "day";
  // One day past a 7 day interval, so one tick yields both notices.
  in.LastDoneAt = now - 24h * 8;
  auto id = CreatePlan(ctx, pool(), in);
  ASSERT_TRUE(id) << id.err().Text();
  ASSERT_FALSE(job.Tick(ctx, now));

  // The due notice and the overdue one; both go to the crew.
  std::string all;
  // Waits for the closing words of the overdue mail, trying up to 30 times at half-second steps,
  // about 15 seconds in all, and goes on as soon as they arrive.
  for (int i = 0; i < 30 && all.find("and is not done.") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(500ms);
    // Rebuilt each round, so a mail read in an earlier round is not added twice.
    all.clear();
    for (const auto& e : peer.Events("data", "plain")) all += std::string(e.at("raw").as_string());
  }
  EXPECT_NE(all.find("To: crew@example.com"), std::string::npos) << all;
  // The dash in the title is not ASCII, so the subject is looked for in its encoded header form.
  EXPECT_NE(all.find(smtp::EncodeHeader("[Plant A] Maintenance due: press – Grease")),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("was raised for Grease on press"), std::string::npos) << all;
  EXPECT_NE(all.find("and is not done."), std::string::npos) << all;
}

}  // namespace
}  // namespace kel::maintenance
