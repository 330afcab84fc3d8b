// Screen writes through the real poller over a fake device: refusals, confirmation and
// tokens, read-back, the overwrite watch and the once-per-request-id rule.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/core/testing/logcapture.hpp"
#include "internal/writesvc/bench_test.hpp"

namespace kel::writesvc {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fake = driver::fake;

// Sends screen writes through Execute, with Prepare and Press where a case needs them, on a Bench
// whose device, clock, audit log, access view and live cache are fakes. A test checks up to three
// traces of a request: the Result it got, the number of writes the device saw, and the audit rows
// it left. Refusal tests take the write count first and compare it afterwards, so a refusal that
// still reached the device fails. Time is a manual clock, which tests advance to get past rate,
// duplicate and token limits, or let whileTicking move while a write is watched.
Constraints confirmed(std::string how) {
  Constraints c;
  c.Min = 0;
  c.Max = 100;
  c.Confirm = std::move(how);
  return c;
}

TEST(ScreenWrite, ViewerIsRefusedAndAuditedWithoutSending) {
  Bench b;
  const size_t before = b.writes();
  Result r = b.svc->Execute({}, kViewer, b.writeOf("r1", "sp", 21, Any(5.0)));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.RID, "r1");
  EXPECT_EQ(r.Code, "FORBIDDEN");
  EXPECT_EQ(r.Message, "You can view this page but not operate its controls.");
  std::vector<store::AuditEvent> rows = b.audits("write_rejected");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Entity, "tag_value");
  EXPECT_EQ(rows[0].EntityID, "21");
  EXPECT_EQ(detailOf(rows[0], "result"), "\"FORBIDDEN\"");
  EXPECT_EQ(detailOf(rows[0], "preview"), "false");
  EXPECT_EQ(detailOf(rows[0], "requested"), "5");
  EXPECT_EQ(detailOf(rows[0], "tag"), "<none>");
  EXPECT_EQ(b.writes(), before);

  // The momentary control's press is refused the same way.
  HoldState h = b.svc->Press({}, "ws1", kViewer, b.pressOf("h1"));
  EXPECT_EQ(h.State, "failed");
  EXPECT_EQ(h.Code, "FORBIDDEN");
  rows = b.audits("write_rejected");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(detailOf(rows[1], "holdId"), "\"h1\"");
  EXPECT_EQ(b.writes(), before);
}

// An entry the audit could not keep anywhere leaves only its log line, which must say
// what was done, to what, by whom.
TEST(ScreenWrite, AnAuditNothingCouldKeepIsLoggedWithTheWrite) {
  // Declared before the Bench, so it is destroyed after it: the service logs into this object for
  // as long as it lives.
  kel::testing::LogCapture logs;
  Bench b([&](Deps& d) { d.Log = logs.logger(); });
  // Set once the Bench stands, so that the write itself is the append that fails. The text must
  // come back in the err field of the log line.
  b.mem.fail = kel::Err::New("audit queue full: 20000 entries wait for the database");
  Result r = b.svc->Execute({}, kOp, b.writeOf("r1", "sp", 21, Any(42.0)));
  EXPECT_TRUE(r.OK) << "the write's answer is not changed";
  std::optional<boost::json::object> line;
  // Other log lines are skipped by a plain text search, and only a match is parsed. With several
  // matches the last one is kept.
  for (const std::string& l : logs.lines)
    if (l.find("\"audit failed\"") != std::string::npos) line = core::ParseJSON(l)->as_object();
  ASSERT_TRUE(line) << "no audit failed line";
  EXPECT_EQ(line->at("action").as_string(), "write");
  EXPECT_EQ(line->at("user").as_string(), "op1");
  EXPECT_EQ(line->at("entityId").as_string(), "21");
  EXPECT_EQ(line->at("tag").as_string(), "Press1.setpoint");
  // The logged value is a string, "42", unlike the audit detail, which holds the bare number.
  EXPECT_EQ(line->at("value").as_string(), "42");
  EXPECT_NE(std::string(line->at("err").as_string()).find("audit queue full"), std::string::npos);
}

TEST(ScreenWrite, WritesReadsBackAndPerformsEachRequestIDOnce) {
  Bench b;
  Result r = b.svc->Execute({}, kOp, b.writeOf("r1", "sp", 21, Any(42.0)));
  EXPECT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Code, "");
  EXPECT_EQ(detail::jsonOf(r.ReadBack), "42");
  EXPECT_EQ(b.dev->Words("holding_register", 3, 1), std::vector<uint16_t>{42});
  const size_t writes = b.writes();

  // Sent with 43 instead of 42, so a service that looked at the value and not the id would write
  // again. The equal latency shows that this is the stored first answer, not a fresh one.
  Result again = b.svc->Execute({}, kOp, b.writeOf("r1", "sp", 21, Any(43.0)));
  EXPECT_EQ(again.OK, r.OK);
  EXPECT_EQ(again.LatencyMs, r.LatencyMs);
  EXPECT_EQ(b.writes(), writes) << "a duplicate never writes again";
  ASSERT_EQ(b.audits("write").size(), 1u);
  EXPECT_EQ(detailOf(b.audits("write")[0], "value"), "42");
  EXPECT_EQ(detailOf(b.audits("write")[0], "result"), "\"OK\"");

  // Past the window the same id is a new write.
  b.clock.Advance(61s);
  // The clock has moved 61 s, so r1 is forgotten and the 43 that was ignored above now reaches the
  // device.
  Result later = b.svc->Execute({}, kOp, b.writeOf("r1", "sp", 21, Any(43.0)));
  EXPECT_TRUE(later.OK);
  EXPECT_GT(b.writes(), writes);

  // Without an id a repeat could not be recognised, so an empty one is refused before anything
  // else is tried.
  Result noRID = b.svc->Execute({}, kOp, b.writeOf("", "sp", 21, Any(1.0)));
  EXPECT_EQ(noRID.Code, "VALIDATION_FAILED");
  EXPECT_EQ(noRID.Message, "rid is required");

  // Execute has no release to follow the press, so a momentary action is turned away here even for
  // a user who may operate it.
  Result mom = b.svc->Execute({}, kOp, b.writeOf("r9", "jog", 22, Any(true)));
  EXPECT_EQ(mom.Code, "WRITE_NOT_ALLOWED");
  EXPECT_EQ(mom.Message, "Use press and release for a momentary control.");
}

// A duplicate of a write still under way waits for it and gets its answer; a duplicate
// whose caller has given up answers at once. Either way the device sees one write.
TEST(ScreenWrite, DuplicateWhileTheFirstWritesSendsNothingMore) {
  Bench b;
  // entered tells the test that the first write has reached the device; release lets that write go
  // on. Both are captured by reference in the device callback.
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> first{true};
  b.dev->OnCall([&](const fake::CallRecord& c) {
    // Only the first range write blocks. The exchange also keeps set_value from running twice,
    // which would throw, so an unwanted second write shows up in the count below instead.
    if (c.Kind != fake::Call::WriteRange || !first.exchange(false)) return;
    entered.set_value();
    go.wait();
  });
  const size_t before = b.writes();
  auto original = std::async(std::launch::async, [&] {
    return b.svc->Execute({}, kOp, b.writeOf("r7", "sp", 21, Any(42.0)));
  });
  // Wait until the original is inside the device call. Without this a later request could win the
  // race and become the first itself.
  entered.get_future().wait();

  auto [gone, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  // This runs on the thread that must later call release.set_value(), so if a cancelled duplicate
  // waited for the write, the test would hang here.
  Result cancelled = b.svc->Execute(gone, kOp, b.writeOf("r7", "sp", 21, Any(42.0)));
  EXPECT_FALSE(cancelled.OK);
  EXPECT_EQ(cancelled.RID, "r7");
  EXPECT_EQ(cancelled.Message, "cancelled");

  // This thread may get going before or after the release. It either joins the running write or
  // finds its finished answer, and both must give the same Result.
  auto waiting = std::async(std::launch::async, [&] {
    return b.svc->Execute({}, kOp, b.writeOf("r7", "sp", 21, Any(42.0)));
  });
  release.set_value();
  Result r = original.get();
  Result dup = waiting.get();
  EXPECT_TRUE(r.OK) << r.Message;
  EXPECT_TRUE(dup.OK) << dup.Message;
  EXPECT_EQ(dup.LatencyMs, r.LatencyMs);
  // Three requests with id r7, one device write and one audit row: neither duplicate leaves a row
  // of its own.
  EXPECT_EQ(b.writes(), before + 1);
  EXPECT_EQ(b.audits("write").size(), 1u);
}

// A burst of refusals for writing too fast leaves one audit row per second, not one each.
TEST(ScreenWrite, RateRefusalsAreAuditedOncePerSecond) {
  // One write per user per second: ok1 uses up the allowance, and the manual clock stands still
  // during the loop, so all 50 requests fall in the same second.
  Bench b([](Deps& d) { d.Config.MaxPerUserPerSec = 1; });
  ASSERT_TRUE(b.svc->Execute({}, kOp, b.writeOf("ok1", "sp", 21, Any(1.0))).OK);
  for (int i = 0; i < 50; ++i) {
    // Each request needs its own id; a repeated one would be answered as a duplicate and would not
    // test the rate.
    Result r = b.svc->Execute({}, kOp, b.writeOf("x" + std::to_string(i), "sp", 21, Any(2.0)));
    ASSERT_EQ(r.Code, "RATE_LIMITED") << i;
  }
  EXPECT_EQ(b.audits("write_rejected").size(), 1u);
  // 1100 ms takes both limits into a new second: ok2 is let through, and the refusal of y may be
  // audited again, which makes 1 + 1 = 2 rows.
  b.clock.Advance(1100ms);
  ASSERT_TRUE(b.svc->Execute({}, kOp, b.writeOf("ok2", "sp", 21, Any(3.0))).OK);
  EXPECT_EQ(b.svc->Execute({}, kOp, b.writeOf("y", "sp", 21, Any(4.0))).Code, "RATE_LIMITED");
  EXPECT_EQ(b.audits("write_rejected").size(), 2u);
}

TEST(ScreenWrite, ReadBackThatDiffersIsUnverifiedButOK) {
  Bench b;
  // The false reading is queued when the write arrives, not up front, where an earlier read could
  // have used it up. The read-back then gets 7 for a written 42.
  b.dev->OnCall([&](const fake::CallRecord& c) {
    if (c.Kind == fake::Call::WriteRange)
      b.dev->Push(fake::Call::ReadRange, driver::RawRange{{7}, {}, {}});
  });
  Result r = b.svc->Execute({}, kOp, b.writeOf("r1", "sp", 21, Any(42.0)));
  EXPECT_TRUE(r.OK);
  // OK stays true with a code set, since the write did go out. A caller that looks at OK alone
  // misses the doubt.
  EXPECT_EQ(r.Code, "WRITE_UNVERIFIED");
  EXPECT_EQ(r.Message, "The machine did not confirm the new value.");
  ASSERT_EQ(b.audits("write").size(), 1u);
  EXPECT_EQ(detailOf(b.audits("write")[0], "result"), "\"WRITE_UNVERIFIED\"");
  EXPECT_EQ(detailOf(b.audits("write")[0], "readBack"), "7");
}

// A time-out after the request left may still have changed the machine; one before
// it left keeps the device's own answer. Either way the audit says which it was.
TEST(ScreenWrite, TimeOutAnswersSayWhetherTheWriteMayHaveLanded) {
  const std::string timeout =
      "No reply from the device. Check the IP address, cable and that the device is powered on.";
  struct Case {
    std::string name;
    bool sent;
    std::string code, message, action;
  } cases[] = {
      {"sent", true, "WRITE_OUTCOME_UNKNOWN",
       "The machine did not answer in time. The write may have been applied: check the "
       "machine.",
       "write_unknown"},
      {"never sent", false, "TIMEOUT", timeout, "write_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Bench per case: r1 would otherwise be a duplicate in the second case, and the audit
    // counts would add up.
    Bench b;
    kel::Err e = driver::NewError("TIMEOUT", timeout);
    // The same error is used in both cases; the MarkSent mark alone turns a plain TIMEOUT into
    // WRITE_OUTCOME_UNKNOWN.
    b.dev->PushError(fake::Call::WriteRange, c.sent ? driver::MarkSent(e) : e);
    Result r = b.svc->Execute({}, kOp, b.writeOf("r1", "sp", 21, Any(42.0)));
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Message, c.message);
    ASSERT_EQ(b.audits(c.action).size(), 1u);
    EXPECT_EQ(detailOf(b.audits(c.action)[0], "result"), "\"" + c.code + "\"");
  }
}

TEST(ScreenWrite, ConfirmationTokensReasonAndPassword) {
  Bench b;
  b.access.Allow(control("pw", 21, "value", confirmed("confirm_with_password")));
  b.access.Allow(control("why", 21, "value", confirmed("confirm_with_reason")));
  // Asks for a token for one user, component and value on tag 21. The request id p is used for
  // preparing only; the writes below carry ids of their own.
  auto offer = [&](const User& u, std::string comp, double v) {
    WritePreparation p = b.svc->Prepare({}, u, b.writeOf("p", comp, 21, Any(v)));
    EXPECT_TRUE(p.OK) << p.Message;
    return p;
  };
  // The defaults are a valid reason and password, so a case spells out only what it gets wrong.
  // Pass a new rid each time, or the answer of an earlier call comes back instead.
  auto exec = [&](const User& u, std::string rid, std::string comp, double v, std::string token,
                  std::string reason = "checked", std::string pw = "right") {
    Request r = b.writeOf(std::move(rid), std::move(comp), 21, Any(v));
    r.ConfirmToken = std::move(token);
    r.Reason = std::move(reason);
    r.Password = std::move(pw);
    return b.svc->Execute({}, u, r);
  };

  WritePreparation p = offer(kOp, "pw", 30);
  EXPECT_EQ(p.Confirm, "confirm_with_password");
  EXPECT_EQ(p.Tag, "setpoint");
  EXPECT_EQ(p.Machine, "Press1");
  EXPECT_EQ(p.ConfirmToken.size(), 32u);
  const size_t before = b.writes();

  // A wrong password and a reason of blanks leave the token usable.
  Result wrong = exec(kOp, "r1", "pw", 30, p.ConfirmToken, "checked", "nope");
  EXPECT_EQ(wrong.Code, "CONFIRMATION_REQUIRED");
  EXPECT_EQ(wrong.Message, "The password is not correct; the action was not signed.");
  Result blank = exec(kOp, "r2", "pw", 30, p.ConfirmToken, "   ");
  EXPECT_EQ(blank.Message, "Enter a reason for this action.");
  EXPECT_EQ(b.writes(), before);

  Result ok = exec(kOp, "r3", "pw", 30, p.ConfirmToken);
  EXPECT_TRUE(ok.OK) << ok.Message;
  // The signature must come directly before the write it covers, so the last two events are
  // checked in that order.
  std::vector<store::AuditEvent> all = b.mem.Events();
  ASSERT_GE(all.size(), 2u);
  const store::AuditEvent& sig = all[all.size() - 2];
  EXPECT_EQ(sig.Action, "signature");
  EXPECT_EQ(detailOf(sig, "signedBy"), "\"op1\"");
  EXPECT_EQ(all.back().Action, "write");
  EXPECT_EQ(detailOf(all.back(), "signedBy"), "\"op1\"");
  EXPECT_EQ(detailOf(all.back(), "reason"), "\"checked\"");
  // Spent: the same token serves no second write.
  EXPECT_EQ(exec(kOp, "r4", "pw", 30, p.ConfirmToken).Message, "Confirm this action first.");

  // A signature the audit store cannot take: nothing is written.
  WritePreparation p2 = offer(kOp, "pw", 31);
  const size_t mid = b.writes();
  b.mem.fail = kel::Err::New("database down");
  // The signature is stored before the device is touched, so a failing store stops the write. The
  // token and password are right here, which leaves the store as the sole cause.
  Result lost = exec(kOp, "r5", "pw", 31, p2.ConfirmToken);
  // Cleared at once, because the cases below need a working audit log again.
  b.mem.fail = {};
  EXPECT_EQ(lost.Code, "DATABASE_UNAVAILABLE");
  EXPECT_EQ(b.writes(), mid);

  // Tokens bound to another user, component or tag, or too old, are refused and gone.
  struct Case {
    std::string name;
    User user;
    std::string comp;
    core::Duration age;
  };
  // Each case changes one thing. The component case uses pw in place of why with the same user,
  // tag and value 40, so only the component can cause the refusal.
  for (const Case& c :
       {Case{"another user", kOp2, "why", 0s}, Case{"another component", kOp, "pw", 0s},
        Case{"31 s old", kOp, "why", 31s}}) {
    SCOPED_TRACE(c.name);
    WritePreparation t = offer(kOp, "why", 40);
    b.clock.Advance(c.age);
    Result r = exec(c.user, "m-" + c.name, c.comp, 40, t.ConfirmToken);
    EXPECT_EQ(r.Code, "CONFIRMATION_REQUIRED");
    EXPECT_EQ(r.Message, "Confirm this action first.");
    // The retry uses the right user, component and value, so it would succeed if the mismatch had
    // left the token alive. For the 31 s case it is simply still too old.
    Result retry = exec(kOp, "n-" + c.name, "why", 40, t.ConfirmToken);
    EXPECT_EQ(retry.Message, "Confirm this action first.") << "the token is gone";
  }
  // Another tag: the token of the setpoint does not serve the lamp.
  WritePreparation t = offer(kOp, "why", 40);
  Constraints lampConfirm;
  lampConfirm.Value = Any(true);
  lampConfirm.Confirm = "confirm";
  // The lamp needs a confirmation too; without one the token would not be looked at. The value
  // true comes from the constraints, so the request carries none.
  b.access.Allow(control("lamp2", 23, "set", lampConfirm));
  Request lamp = b.writeOf("lamp-1", "lamp2", 23);
  lamp.ConfirmToken = t.ConfirmToken;
  EXPECT_EQ(b.svc->Execute({}, kOp, lamp).Message, "Confirm this action first.");
  // Back on the setpoint the token is refused as well: offering it for the wrong tag has used it
  // up.
  EXPECT_EQ(exec(kOp, "after-lamp", "why", 40, t.ConfirmToken).Message,
            "Confirm this action first.");
}

// Values a test stamps relative to the moment the watch began.
struct Overwrite {
  Bench b{[](Deps& d) { d.Config.OverwriteCheck = 3s; }};
  // Gives a live value's time stamp in milliseconds, counted from the clock's present reading.
  // Call it before the write starts, while the clock still stands at the moment the watch will
  // begin.
  int64_t ms(core::Duration after) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (b.clock.Now() + after).time_since_epoch())
        .count();
  }
};

TEST(ScreenWrite, OverwriteWatch) {
  struct Case {
    std::string name;
    double seen;
    core::Duration stamp;  // after the watch began
    std::string code;
  };
  const Case cases[] = {
      {"the PLC puts the old value back", 20, 150ms, "WRITE_OVERWRITTEN"},
      {"a value stamped 80 ms after the start is ignored", 20, 80ms, ""},
      {"the first late value shows the written one", 42, 150ms, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Overwrite o;
    // The value is in the cache before the write, with a stamp in the future. The watch passes
    // over stamps in its first 100 ms: 80 ms is ignored though it shows 20, while 150 ms counts
    // and differs from the written 42.
    o.b.liveView.over.Set(21, decode::Value(c.seen), "good", o.ms(c.stamp));
    // The watch sleeps on the manual clock, so something must move it while Execute blocks; here
    // it advances in 25 ms steps.
    Result r = o.b.whileTicking(
        [&] { return o.b.svc->Execute({}, kOp, o.b.writeOf("r1", "sp", 21, Any(42.0))); }, 25ms);
    EXPECT_EQ(r.Code, c.code);
    // An overwritten write is not OK, unlike an unverified one.
    EXPECT_EQ(r.OK, c.code.empty());
    if (c.code.empty()) continue;
    // The 72 characters end after "straight ", so the rest of the sentence can change without
    // breaking the test.
    EXPECT_EQ(r.Message.substr(0, 72),
              "Press1.setpoint was written, but the PLC changed it back to 20 straight ");
    EXPECT_EQ(detail::jsonOf(r.ReadBack), "20");
    ASSERT_EQ(o.b.audits("write_overwritten").size(), 1u);
    EXPECT_EQ(detailOf(o.b.audits("write_overwritten")[0], "readBack"), "20");
  }
}

TEST(ScreenWrite, PushButtonResetByThePLCIsNotReported) {
  Overwrite o;
  // A false one second after a written true would count as an overwrite on a setpoint, as it falls
  // inside the 3 s set in Overwrite.
  o.b.liveView.over.Set(23, decode::Value(false), "good", o.ms(1s));
  // Called without ticking on purpose: a watch would sleep on a clock that nobody moves, and the
  // test would hang.
  Result r = o.b.svc->Execute({}, kOp, o.b.writeOf("r1", "lamp", 23));
  EXPECT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Code, "");
  EXPECT_EQ(o.b.clock.Sleepers(), 0u);
}

TEST(ScreenWrite, SlowMachineIsWatchedScanPlus500ms) {
  // Scanned every 2 s: a watch of 2.5 s plus 100 ms, on the manual clock.
  Overwrite o;
  // The catalog is swapped before the write, so the service sees the slower scan time when it
  // works out the length of the watch.
  model::Machine m = benchMachine();
  m.ScanMs = 2000;
  o.b.cat.snap = SnapshotOf({m});
  // Only values stamped too early: the watch runs to its end.
  o.b.liveView.over.Set(21, decode::Value(42.0), "good", o.ms(0ms));
  const core::WallTime start = o.b.clock.Now();
  Result r = o.b.whileTicking(
      [&] { return o.b.svc->Execute({}, kOp, o.b.writeOf("r1", "sp", 21, Any(42.0))); }, 25ms);
  EXPECT_TRUE(r.OK);
  // 2000 ms scan + 500 ms + 100 ms = 2600 ms, not 3100 ms, so the 3 s setting does not stretch the
  // watch. The sum is a whole number of 25 ms ticks, 104, which lets the test ask for equality.
  EXPECT_EQ(o.b.clock.Now() - start, 2600ms);
}

}  // namespace
}  // namespace kel::writesvc
