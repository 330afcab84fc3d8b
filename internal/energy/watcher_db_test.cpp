// The daily target watcher on PostgreSQL with explicit instants, a recording mail that
// can fail and a recording system notice.
#include "internal/energy/watcher.hpp"

#include "internal/energy/testutil_test.hpp"

namespace kel::energy {
namespace {

using kel::testing::At;

struct Sent {
  std::vector<std::string> to;
  std::string subject, body;
};

// SetUp leaves one alerting meter over its target by 10:00 Berlin: the counter went from 1000 to
// 1150, so 150 used against 100. The tests then vary the meter, the settings or the mail before
// calling Check.
class WatcherDB : public testing::EnergyDB {
 protected:
  std::vector<Sent> mails, notices;
  bool mailFails = false;
  Watcher w;
  Meter m;

  void SetUp() override {
    EnergyDB::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this test
    // the lines below would run on a half-made fixture.
    if (HasFatalFailure()) return;
    const int64_t line = scalar<int64_t>(
        "INSERT INTO lines (name, slug) VALUES ('Assembly', 'assembly') RETURNING id");
    w.DB = &pool();
    w.Loc = berlin;
    // Reads mailFails at each call, so a test can switch the relay between checks. A failing mail
    // returns before it is recorded, so mails holds only what went out.
    w.Mail = [this](const core::Context&, const std::vector<std::string>& to,
                    std::string_view subject, std::string_view body) -> kel::Err {
      if (mailFails) return kel::Err::New("relay down");
      mails.push_back({to, std::string(subject), std::string(body)});
      return {};
    };
    w.System = [this](std::string_view title, std::string_view body) {
      notices.push_back({{}, std::string(title), std::string(body)});
    };
    m = meter("Press main", total);
    m.MachineID = machine;
    m.LineID = line;
    m.Area = "Hall B";
    m.DailyTarget = 100;
    m.Alert = true;
    m = create(m);
    ASSERT_FALSE(SaveSettings(ctx, pool(), Settings{{"a@example.com", "b@example.com"}, false}));
    // 10:00 Berlin: 150 used today; 10:05: 180.
    logTotal({{"2026-03-05T00:00:00Z", 1000}, {"2026-03-05T08:50:00Z", 1150}});
  }
  struct row {
    double consumption = 0, target = 0;
    bool notified = false;
    int64_t n = 0;
  };
  // Counts first: with no row, n is 0 and the other fields keep their defaults. The select has no
  // order, so its values mean something only while the table holds one row.
  row event() {
    row r;
    r.n = scalar<int64_t>("SELECT count(*) FROM energy_target_events");
    if (r.n) {
      EXPECT_FALSE(
          pool()
              .QueryRow(ctx, "SELECT consumption, target, notified FROM energy_target_events")
              .Scan(r.consumption, r.target, r.notified));
    }
    return r;
  }
};

// The first pass records 150 and mails; the second raises the same row to 180 and sends nothing.
// The mail therefore still says 150.00 kWh while the row says 180.
TEST_F(WatcherDB, OneRowAndOneMailPerDay) {
  ASSERT_FALSE(w.Check(ctx, At("2026-03-05T09:00:00Z")));
  logTotal({{"2026-03-05T09:02:00Z", 1180}});
  m.DailyTarget = 90;  // a lowered target keeps the first one
  ASSERT_TRUE(UpdateMeter(ctx, pool(), m));
  ASSERT_FALSE(w.Check(ctx, At("2026-03-05T09:05:00Z")));
  row r = event();
  EXPECT_EQ(r.n, 1);
  EXPECT_EQ(r.consumption, 180);
  EXPECT_EQ(r.target, 100);
  EXPECT_TRUE(r.notified);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, (std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_EQ(mails[0].subject, "Press main over its daily target");
  EXPECT_EQ(mails[0].body,
            "Meter Press main (Electricity) used 150.00 kWh today (2026-03-05), above its daily "
            "target of 100.00 kWh.\nWhere: press · Assembly · Hall B\n");
  EXPECT_TRUE(notices.empty());
  auto events = RecentTargetEvents(ctx, pool(), "2026-03-01");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Day, "2026-03-05");
  EXPECT_EQ((*events)[0].MeterName, "Press main");
  EXPECT_TRUE(RecentTargetEvents(ctx, pool(), "2026-03-06")->empty());
}

// A day stays open until one channel succeeds. The notice closes it in the second pass although
// the mail fails again, so the third pass sends nothing even with the relay back.
TEST_F(WatcherDB, FailedMailFallsBackToTheSystemNotice) {
  mailFails = true;
  ASSERT_FALSE(w.Check(ctx, At("2026-03-05T09:00:00Z")));
  EXPECT_FALSE(event().notified) << "nothing went out";
  ASSERT_FALSE(SaveSettings(ctx, pool(), Settings{{"a@example.com"}, true}));
  ASSERT_FALSE(w.Check(ctx, At("2026-03-05T09:05:00Z")));
  EXPECT_TRUE(event().notified);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].subject, "Press main over its daily target");
  mailFails = false;
  ASSERT_FALSE(w.Check(ctx, At("2026-03-05T09:10:00Z")));
  EXPECT_TRUE(mails.empty()) << "the mail is not tried again";
}

TEST_F(WatcherDB, AlertOffAndUnderTarget) {
  m.Alert = false;
  ASSERT_TRUE(UpdateMeter(ctx, pool(), m));
  ASSERT_FALSE(w.Check(ctx, At("2026-03-05T09:00:00Z")));
  row r = event();
  EXPECT_EQ(r.n, 1);
  EXPECT_FALSE(r.notified);
  EXPECT_TRUE(mails.empty());
  // Under the target: no row. A meter on an unlogged tag is skipped without a word.
  exec("DELETE FROM energy_target_events");
  // The use is 150, a hundredth below this target, so the pass has nothing to record.
  m.DailyTarget = 150.01;
  ASSERT_TRUE(UpdateMeter(ctx, pool(), m));
  Meter u = meter("Unlogged", count);
  u.DailyTarget = 1;
  create(u);
  ASSERT_FALSE(w.Check(ctx, At("2026-03-05T09:00:00Z")));
  EXPECT_EQ(event().n, 0);
}

}  // namespace
}  // namespace kel::energy
