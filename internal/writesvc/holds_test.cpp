// Momentary holds through the real poller over a fake device, on a manual clock: the
// watchdog's time rules, every end of a hold, failed releases and their clearing,
// shut-down and the release after a restart.
#include <gtest/gtest.h>

#include "internal/writesvc/bench_test.hpp"

namespace kel::writesvc {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fake = driver::fake;
using detail::ServiceTestPeer;

// The watchdog on its own task, every 50 ms of the manual clock.
struct Watchdog {
  Bench& b;
  core::CancelFunc cancel;
  std::thread t;
  explicit Watchdog(Bench& bench) : b(bench) {
    auto [ctx, c] = core::WithCancel(core::Context());
    cancel = c;
    t = std::thread([this, ctx = ctx] { b.svc->Run(ctx, 50ms); });
    EXPECT_TRUE(b.clock.WaitForSleepers(1));
  }
  // One period on; returns once the pass ran and the watchdog waits again.
  void tick() {
    ASSERT_TRUE(b.clock.WaitForSleepers(1));
    b.clock.Advance(50ms);
    ASSERT_TRUE(b.clock.WaitForSleepers(1));
  }
  ~Watchdog() {
    cancel();
    t.join();
  }
};

TEST(Holds, HeartbeatTimeoutReleasesAfter600ms) {
  Bench b;
  Watchdog w(b);
  HoldState h = b.svc->Press({}, "ws1", kOp, b.pressOf("h1"));
  ASSERT_EQ(h.State, "held") << h.Message;
  for (int beat = 0; beat < 3; ++beat) {
    for (int i = 0; i < 4; ++i) w.tick();
    EXPECT_EQ(b.svc->Heartbeat(kOp, "h1").State, "held");
  }
  // t0: the last heartbeat.
  for (int i = 0; i < 12; ++i) w.tick();
  EXPECT_EQ(b.svc->Holds().size(), 1u) << "still held at t0 + 600 ms";
  w.tick();
  EXPECT_TRUE(b.svc->Holds().empty()) << "released by the pass at t0 + 650 ms";
  ASSERT_TRUE(Bench::eventually([&] { return b.audits("momentary_timeout").size() == 1; }));
  EXPECT_EQ(b.coilWrites(1), (std::vector<bool>{true, false}));
  const store::AuditEvent e = b.audits("momentary_timeout")[0];
  EXPECT_EQ(detailOf(e, "reason"), "\"heartbeat_timeout\"");
  EXPECT_EQ(detailOf(e, "result"), "\"OK\"");
  EXPECT_EQ(e.Username, "op1");
  EXPECT_EQ(b.audits("momentary_press").size(), 1u);
  EXPECT_EQ(b.svc->Heartbeat(kOp, "h1").State, "released");
}

TEST(Holds, MaxHoldEndsAHoldThatKeepsBeating) {
  Bench b;
  Watchdog w(b);
  ASSERT_EQ(b.svc->Press({}, "ws1", kOp, b.pressOf("h1")).State, "held");
  // maxHoldMs 0: the default of 10 s.
  for (int i = 1; i <= 200; ++i) {
    w.tick();
    if (i % 4 == 0) b.svc->Heartbeat(kOp, "h1");
  }
  EXPECT_EQ(b.svc->Holds().size(), 1u) << "the deadline itself has not passed";
  w.tick();
  EXPECT_TRUE(b.svc->Holds().empty());
  ASSERT_TRUE(Bench::eventually([&] { return b.audits("momentary_timeout").size() == 1; }));
  EXPECT_EQ(detailOf(b.audits("momentary_timeout")[0], "reason"), "\"max_hold\"");
  EXPECT_EQ(detailOf(b.audits("momentary_press")[0], "maxHoldMs"), "10000");
}

// A control may ask for a longer hold than the site allows: the site's maximum wins.
TEST(Holds, ControlsLongerHoldIsCappedAtTheConfiguredMaximum) {
  Bench b([](Deps& d) { d.Config.MaxHold = 2s; });
  b.access.Allow(control("long", 22, "momentary", momentary(120000)));
  Watchdog w(b);
  ASSERT_EQ(b.svc->Press({}, "ws1", kOp, b.pressOf("h1", "long")).State, "held");
  EXPECT_EQ(detailOf(b.audits("momentary_press")[0], "maxHoldMs"), "2000");
  for (int i = 1; i <= 40; ++i) {
    w.tick();
    if (i % 4 == 0) b.svc->Heartbeat(kOp, "h1");
  }
  EXPECT_EQ(b.svc->Holds().size(), 1u) << "the capped deadline itself has not passed";
  w.tick();
  EXPECT_TRUE(b.svc->Holds().empty());
  ASSERT_TRUE(Bench::eventually([&] { return b.audits("momentary_timeout").size() == 1; }));
  EXPECT_EQ(detailOf(b.audits("momentary_timeout")[0], "reason"), "\"max_hold\"");
}

TEST(Holds, OwnersConnectionsAndUsers) {
  Bench b;
  b.access.Allow(control("jog2", 22, "momentary", momentary()));
  b.access.Allow(control("lampjog", 23, "momentary", momentary()));
  EXPECT_EQ(b.svc->Press({}, "ws1", kOp, b.pressOf("h2")).State, "held");
  // The same user on the same tag, and the same hold id of another user.
  HoldState twice = b.svc->Press({}, "ws1", kOp, b.pressOf("h3", "jog2"));
  EXPECT_EQ(twice.Code, "HOLD_ACTIVE");
  EXPECT_EQ(twice.Message, "This control is already held.");
  EXPECT_EQ(b.svc->Press({}, "ws2", kOp2, b.pressOf("h2", "jog2")).Code, "HOLD_ACTIVE");
  // Another user may hold the same tag.
  EXPECT_EQ(b.svc->Press({}, "ws2", kOp2, b.pressOf("h1", "jog2")).State, "held");
  EXPECT_EQ(b.svc->Press({}, "ws3", kOp, b.pressOf("h0", "lampjog", 23)).State, "held");

  // Listed by hold id in byte order.
  std::vector<HoldInfo> holds = b.svc->Holds();
  ASSERT_EQ(holds.size(), 3u);
  EXPECT_EQ(holds[0].HoldID, "h0");
  EXPECT_EQ(holds[1].HoldID, "h1");
  EXPECT_EQ(holds[1].User, "op2");
  EXPECT_EQ(holds[2].Tag, "Press1.jog");

  // A duplicate press answers the first answer and writes nothing.
  const size_t writes = b.writes();
  HoldState dup = b.svc->Press({}, "ws1", kOp, b.pressOf("h2"));
  EXPECT_EQ(dup.State, "held") << dup.Code << " " << dup.Message << " " << dup.HoldID;
  EXPECT_EQ(b.writes(), writes);
  // Not the owner: nothing happens.
  EXPECT_EQ(b.svc->Heartbeat(kOp2, "h2").State, "released");
  EXPECT_EQ(b.svc->Release({}, "h2", kOp2).State, "released");
  EXPECT_EQ(b.writes(), writes);

  b.svc->ReleaseConn({}, "ws2");
  ASSERT_EQ(b.svc->Holds().size(), 2u);
  EXPECT_EQ(detailOf(b.audits("momentary_release").at(0), "reason"), "\"connection_closed\"");
  b.svc->ReleaseUser({}, kOp.ID);
  EXPECT_TRUE(b.svc->Holds().empty());
  std::vector<store::AuditEvent> rel = b.audits("momentary_release");
  ASSERT_EQ(rel.size(), 3u);
  EXPECT_EQ(detailOf(rel[1], "reason"), "\"session_ended\"");
  EXPECT_EQ(detailOf(rel[2], "reason"), "\"session_ended\"");
}

// Ending a hold in the middle of the table leaves every other one found by its id, by
// heartbeats, releases and watchdog passes alike.
TEST(Holds, EndingOneHoldLeavesTheOthersFoundByTheirIds) {
  Bench b;
  b.access.Allow(control("jog2", 22, "momentary", momentary()));
  b.access.Allow(control("lampjog", 23, "momentary", momentary()));
  Watchdog w(b);
  ASSERT_EQ(b.svc->Press({}, "ws1", kOp, b.pressOf("h1")).State, "held");
  ASSERT_EQ(b.svc->Press({}, "ws2", kOp2, b.pressOf("h2", "jog2")).State, "held");
  ASSERT_EQ(b.svc->Press({}, "ws3", kOp, b.pressOf("h3", "lampjog", 23)).State, "held");
  ASSERT_EQ(b.svc->Release({}, "h1", kOp).State, "released");
  EXPECT_EQ(b.svc->Heartbeat(kOp, "h1").State, "released");
  EXPECT_EQ(b.svc->Heartbeat(kOp2, "h2").State, "held");
  EXPECT_EQ(b.svc->Heartbeat(kOp, "h3").State, "held");
  // h2 falls silent, h3 keeps beating: the pass ends h2 alone.
  for (int i = 1; i <= 13; ++i) {
    w.tick();
    if (i % 4 == 0) {
      EXPECT_EQ(b.svc->Heartbeat(kOp, "h3").State, "held");
    }
  }
  std::vector<HoldInfo> holds = b.svc->Holds();
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].HoldID, "h3");
  EXPECT_EQ(b.svc->Heartbeat(kOp2, "h2").State, "released");
  EXPECT_EQ(b.svc->Heartbeat(kOp, "h3").State, "held");
  // A new hold after the removals (a second on, past the rate limit) is found too, and h3
  // still ends by its id.
  for (int i = 1; i <= 20; ++i) {
    w.tick();
    if (i % 4 == 0) b.svc->Heartbeat(kOp, "h3");
  }
  HoldState h4 = b.svc->Press({}, "ws1", kOp, b.pressOf("h4"));
  ASSERT_EQ(h4.State, "held") << h4.Code << " " << h4.Message;
  EXPECT_EQ(b.svc->Release({}, "h3", kOp).State, "released");
  EXPECT_EQ(b.svc->Heartbeat(kOp, "h4").State, "held");
  holds = b.svc->Holds();
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].HoldID, "h4");
}

TEST(Holds, PressFailuresKeepOrDropTheHold) {
  Bench b;
  // A device error may have reached the machine: the hold stays for its release.
  b.dev->PushError(fake::Call::WriteRange,
                   driver::NewError(std::string(driver::kCodeDeviceFailure), "boom"));
  HoldState h = b.svc->Press({}, "ws1", kOp, b.pressOf("h1"));
  EXPECT_EQ(h.State, "failed");
  EXPECT_EQ(b.svc->Holds().size(), 1u);
  b.svc->ReleaseConn({}, "ws1");
  EXPECT_EQ(b.coilWrites(1).back(), false);
  // A refusal that never went out leaves no hold.
  b.svc->SetEnabled(false);
  HoldState off = b.svc->Press({}, "ws1", kOp, b.pressOf("h2"));
  EXPECT_EQ(off.Code, "WRITES_DISABLED");
  EXPECT_TRUE(b.svc->Holds().empty());
  HoldState none = b.svc->Press({}, "ws1", kOp, b.pressOf(""));
  EXPECT_EQ(none.Code, "VALIDATION_FAILED");
  EXPECT_EQ(none.Message, "holdId is required");
  // Every failed press is audited; the tag only once authorisation found it.
  std::vector<store::AuditEvent> rows = b.audits("write_rejected");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(detailOf(rows[0], "result"), "\"DEVICE_FAILURE\"");
  EXPECT_EQ(detailOf(rows[0], "tag"), "\"Press1.jog\"");
  EXPECT_EQ(detailOf(rows[1], "tag"), "<none>");
  EXPECT_EQ(detailOf(rows[2], "holdId"), "\"\"");
}

TEST(Holds, FailedReleaseIsReportedUntilTheTagReadsItsReleaseValue) {
  Bench b;
  ASSERT_EQ(b.svc->Press({}, "ws1", kOp, b.pressOf("h1")).State, "held");
  b.dev->SetError(fake::Call::WriteRange,
                  driver::NewError(std::string(driver::kCodeDeviceFailure), "no"));
  const size_t before = b.dev->CallCount(fake::Call::WriteRange);
  const core::WallTime start = b.clock.Now();
  HoldState r = b.whileTicking([&] { return b.svc->Release({}, "h1", kOp); });
  EXPECT_EQ(r.State, "release_failed");
  EXPECT_EQ(b.dev->CallCount(fake::Call::WriteRange) - before, 4u);
  EXPECT_EQ(b.clock.Now() - start, 300ms) << "pauses of 50, 100 and 150 ms";
  std::vector<ReleaseFailure> failed = b.svc->ReleaseFailures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Tag, "Press1.jog");
  std::vector<Banners::Sent> sent = b.banners.All();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].level, "error");
  EXPECT_EQ(sent[0].text,
            "Release of Press1.jog failed (" + r.Message + "). Check the machine now.");
  EXPECT_EQ(sent[0].tags, std::vector<int64_t>{22});

  // Still pressed: a pass changes nothing.
  ServiceTestPeer::Check(*b.svc);
  EXPECT_EQ(b.svc->ReleaseFailures().size(), 1u);
  b.dev->SetError(fake::Call::WriteRange, {});
  b.dev->SetBits("coil", 1, {false});
  ASSERT_TRUE(Bench::eventually([&] {
    std::optional<live::Value> v = b.cache.Latest(22);
    return v && v->V.IsBool() && !v->V.Bool();
  }));
  ServiceTestPeer::Check(*b.svc);
  EXPECT_TRUE(b.svc->ReleaseFailures().empty());
  sent = b.banners.All();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].level, "info");
  EXPECT_EQ(sent[1].text, "Press1.jog is released.");
}

TEST(Holds, ShutdownNeverOutlastsItsContext) {
  Bench b;
  ASSERT_EQ(b.svc->Press({}, "ws1", kOp, b.pressOf("h1")).State, "held");
  b.dev->SetLatency(fake::Call::WriteRange, 1h);
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  b.svc->Shutdown(ctx, 2s);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_EQ(b.svc->ReleaseFailures().size(), 1u);
  EXPECT_EQ(detailOf(b.audits("momentary_release").at(0), "reason"), "\"shutdown\"");
  b.dev->SetLatency(fake::Call::WriteRange, 0ms);

  HoldState after = b.svc->Press({}, "ws1", kOp, b.pressOf("h2"));
  EXPECT_EQ(after.State, "failed");
  EXPECT_EQ(after.Code, "WRITES_DISABLED");
  EXPECT_EQ(after.Message, "The server is shutting down.");
  EXPECT_EQ(b.svc->Execute({}, kOp, b.writeOf("r1", "sp", 21, Any(5.0))).Message,
            "The server is shutting down.");
}

TEST(Holds, RestartReleasesTagsLeftPressed) {
  Bench b;
  // feed is momentary too, but a "set" control also writes it.
  b.access.Allow(control("feedjog", 24, "momentary", momentary()));
  Constraints feedSet;
  feedSet.Value = Any(true);
  b.access.Allow(control("feed", 24, "set", feedSet));
  b.dev->SetBits("coil", 1, {true, false, true});
  ASSERT_TRUE(Bench::eventually([&] {
    std::optional<live::Value> v = b.cache.Latest(24);
    return v && v->V.IsBool() && v->V.Bool();
  }));
  b.dev->ClearCalls();
  b.svc->ReleaseOnRestart({}, 500ms);
  EXPECT_EQ(b.coilWrites(1), std::vector<bool>{false});
  EXPECT_TRUE(b.coilWrites(3).empty()) << "another control writes feed";
  std::vector<store::AuditEvent> rel = b.audits("momentary_release");
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].Username, "system");
  EXPECT_EQ(rel[0].UserID, 0);
  EXPECT_EQ(detailOf(rel[0], "holdId"), "\"restart:Press1.jog\"");
  EXPECT_EQ(detailOf(rel[0], "reason"), "\"restart\"");
}

}  // namespace
}  // namespace kel::writesvc
