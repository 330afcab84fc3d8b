/*
 * Checks the helpers that every kind of write shares: defaults, error codes, random ids, rate
 * windows and the audit trail. Helpers in detail are called directly, while the service's private
 * methods are reached through ServiceTestPeer. The rate tests run on a manual clock, so window
 * edges are hit to the millisecond without sleeping. The audit test uses an in-memory store that
 * can be told to fail and that notes whether the context it received was already done.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/core/core.hpp"
#include "internal/driver/driver.hpp"
#include "internal/writesvc/testing.hpp"

namespace kel::writesvc {
namespace {

using namespace std::chrono_literals;
using detail::ServiceTestPeer;

TEST(Config, DefaultsForZeroAndNegative) {
  Deps d;
  // A negative limit is replaced just like a zero one: -5 comes back as 2 below.
  d.Config.MaxPerTagPerSec = -5;
  std::unique_ptr<Service> s = New(std::move(d));
  Config c = s->Config();
  EXPECT_EQ(c.MaxPerUserPerSec, 10);
  EXPECT_EQ(c.MaxPerTagPerSec, 2);
  EXPECT_EQ(c.HeartbeatTimeout, 600ms);
  EXPECT_EQ(c.MaxHold, 60s);
  EXPECT_EQ(c.DefaultMaxHold, 10s);
  EXPECT_EQ(c.ConfirmTokenTTL, 30s);
  EXPECT_EQ(c.IdempotencyWindow, 60s);
  EXPECT_EQ(c.ReleaseRetries, 3);
  // Zero stays zero here, and overwritten() takes it as the watch being switched off.
  EXPECT_EQ(c.OverwriteCheck, 0s) << "no overwrite check";
  EXPECT_FALSE(c.Enabled);
  // Writing starts disabled and can be switched on in a service that is already built.
  s->SetEnabled(true);
  EXPECT_TRUE(s->Enabled());
}

// The wrapped cases prove that codeMessage looks through the wrapping and drops its prefix:
// "submit" and "wait" must not show up in the operator's sentence.
TEST(CodeMessage, EveryKindOfError) {
  struct Case {
    std::string name;
    kel::Err err;
    std::string code, message;
  } cases[] = {
      {"core error, wrapped", kel::Err::Wrap(core::E("QUEUE_FULL", "Too many."), "submit"),
       "QUEUE_FULL", "Too many."},
      {"driver code",
       kel::Err::Wrap(driver::NewError("ILLEGAL_DATA_ADDRESS", "No such address."), "write"),
       "ILLEGAL_DATA_ADDRESS", "No such address."},
      {"driver UNKNOWN", driver::NewError("UNKNOWN", "Closed."), "INTERNAL",
       "Something failed on the server. The details are in the log."},
      {"deadline", kel::Err::Wrap(core::DeadlineExceeded(), "wait"), "TIMEOUT",
       "The machine did not answer in time."},
      {"cancelled", core::Canceled(), "TIMEOUT", "The machine did not answer in time."},
      {"plain", kel::Err::New("boom"), "INTERNAL",
       "Something failed on the server. The details are in the log."},
  };
  for (const Case& c : cases) {
    auto [code, message] = detail::codeMessage(c.err);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
  // One code for each branch of failedAction; RATE_LIMITED stands for those that fall through to
  // rejected.
  EXPECT_EQ(detail::failedAction("WRITE_OUTCOME_UNKNOWN"), "write_unknown");
  EXPECT_EQ(detail::failedAction("WRITE_OVERWRITTEN"), "write_overwritten");
  EXPECT_EQ(detail::failedAction("RATE_LIMITED"), "write_rejected");
  EXPECT_EQ(detail::orOK(""), "OK");
}

TEST(RandomID, HexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = detail::randomID();
    // 16 bytes at two hex digits each.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 50 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 50u);
}

// The service keeps a pointer to clock, so clock is declared first: members are destroyed in
// reverse order, and the service goes before the clock it uses.
struct RateRig {
  core::ManualClock clock;
  std::unique_ptr<Service> svc;
  explicit RateRig(int perUser = 10, int perTag = 2) {
    Deps d;
    d.Clock = &clock;
    d.Config.MaxPerUserPerSec = perUser;
    d.Config.MaxPerTagPerSec = perTag;
    svc = New(std::move(d));
  }
  // Each accepted call takes real slots, so the order of calls within a block matters. A refusal
  // must also carry RATE_LIMITED, not just any error.
  bool ok(int64_t user, int64_t tag, bool stop = false) {
    kel::Err err = ServiceTestPeer::Rate(*svc, user, tag, stop);
    if (err) {
      EXPECT_EQ(core::CodeOf(err), "RATE_LIMITED");
    }
    return !err;
  }
};

TEST(Rate, SlidingWindows) {
  {
    RateRig r;
    // Ten different tags keep each tag's window at one write, so the refusal that follows can come
    // only from the user's limit of 10.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(r.ok(1, 100 + i)) << i;
    EXPECT_FALSE(r.ok(1, 200)) << "the 11th write of a user within a second";
    r.clock.Advance(999ms);
    EXPECT_FALSE(r.ok(1, 201));
    r.clock.Advance(1ms);
    EXPECT_TRUE(r.ok(1, 202)) << "an instant exactly 1 s old no longer counts";
  }
  {
    RateRig r;
    EXPECT_TRUE(r.ok(1, 7));
    EXPECT_TRUE(r.ok(2, 7));
    // User 3 has written nothing yet, so the refusal comes from the tag's window.
    EXPECT_FALSE(r.ok(3, 7)) << "two users share a tag's two writes";
    EXPECT_TRUE(r.ok(3, 7, true)) << "stop writes have their own window";
    EXPECT_TRUE(r.ok(3, 7, true));
    EXPECT_FALSE(r.ok(3, 7, true));
  }
  {
    RateRig r(3, 2);
    EXPECT_TRUE(r.ok(1, 7));
    EXPECT_TRUE(r.ok(1, 7));
    EXPECT_FALSE(r.ok(1, 7)) << "the tag's window is full";
    // With 3 slots per user, two went to tag 7 and the refused try took none, so tag 8 gets the
    // third and tag 9 is refused.
    EXPECT_TRUE(r.ok(1, 8)) << "the refused write used no slot of the user's window";
    EXPECT_FALSE(r.ok(1, 9));
  }
  {
    RateRig r;
    EXPECT_TRUE(ServiceTestPeer::ShouldAuditRate(*r.svc, 1));
    // The clock has not moved, so the same user is refused while user 2, with a time of its own,
    // still passes.
    EXPECT_FALSE(ServiceTestPeer::ShouldAuditRate(*r.svc, 1));
    EXPECT_TRUE(ServiceTestPeer::ShouldAuditRate(*r.svc, 2));
    r.clock.Advance(1s);
    EXPECT_TRUE(ServiceTestPeer::ShouldAuditRate(*r.svc, 1));
  }
}

TEST(Audit, FailsClosedAndOutlivesTheCaller) {
  User u{5, "anna", false, "user", false, false};
  {
    std::unique_ptr<Service> s = New(Deps{});
    kel::Err err = ServiceTestPeer::RecordSignature(*s, core::Context(), u);
    EXPECT_EQ(core::CodeOf(err), "DATABASE_UNAVAILABLE") << "no audit store, no signature";
    EXPECT_EQ(detail::codeMessage(err).second,
              "The signature could not be recorded, so nothing was written. Try again when the "
              "database is back.");
  }
  testing::MemoryAudit mem;
  Deps d;
  d.Audit = mem.Func();
  std::unique_ptr<Service> s = New(std::move(d));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  // Cancelled before either call; auditErr detaches from the caller, so the store must see a live
  // context both times.
  cancel();
  ServiceTestPeer::Audit(*s, ctx, "write", u);
  EXPECT_FALSE(ServiceTestPeer::RecordSignature(*s, ctx, u));
  std::vector<store::AuditEvent> evs = mem.Events();
  ASSERT_EQ(evs.size(), 2u) << "a caller who gave up still leaves its events";
  EXPECT_EQ(mem.ctxDone, (std::vector<bool>{false, false}));
  EXPECT_EQ(evs[0].Action, "write");
  EXPECT_EQ(evs[0].Username, "anna");
  EXPECT_EQ(evs[1].Action, "signature");
  // The stored text is JSON, so the quotes belong to the value.
  EXPECT_EQ(evs[1].Details->at("signedBy"), R"("anna")");
  // With a store present but failing, the signature is refused with the same code as with no store
  // at all.
  mem.fail = kel::Err::New("database down");
  EXPECT_EQ(core::CodeOf(ServiceTestPeer::RecordSignature(*s, ctx, u)), "DATABASE_UNAVAILABLE");
}

}  // namespace
}  // namespace kel::writesvc
