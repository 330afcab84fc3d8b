// The assistant's writes through the real poller over a fake device: the refusals in
// their order, the control's limits and operation, the confirmation a screen must ask,
// hold-to-run tags, and the read-back.
#include <gtest/gtest.h>

#include "internal/writesvc/bench_test.hpp"

namespace kel::writesvc {
namespace {

using namespace testing;
namespace fake = driver::fake;

// Skips the rules of the controls, so its refusals below come from the tag itself: hold-to-run, or
// the confirmation it asks for.
const User kAdminUser{1, "root", true, "admin", false, false};

TEST(AssistantWrite, RefusalsAreAuditedAndSendNothing) {
  // An empty setup leaves the bench as built. The auditTag is compared as JSON text, so the quotes
  // belong to it, and the viewer's row expects an empty string because no tag was looked up.
  struct Case {
    std::string name;
    std::function<void(Bench&)> setup;
    User user;
    int64_t tag;
    Any value;
    std::string code, message, auditTag;
  };
  // Returns a setup that leaves this one control in place. It captures aw by value because the
  // returned function outlives the call.
  auto only = [](AllowedWrite aw) {
    return [aw](Bench& b) {
      b.access.writes.clear();
      b.access.Allow(aw);
    };
  };
  // The fixed value of the set control. The row sends 50, inside the tag's 0 to 100, so the
  // refusal can only come from the control.
  Constraints zero;
  zero.Value = Any(0.0);
  // Writes the right tag, but from page p2, which its row sets to view level, so no operable
  // control is left.
  AllowedWrite viewOnly = control("sp", 21, "value");
  viewOnly.PageID = "p2";
  const Case cases[] = {
      {"a viewer, before any lookup",
       {},
       kViewer,
       21,
       Any(5.0),
       "FORBIDDEN",
       "Viewers cannot change values.",
       "\"\""},
      {"a set control sends only its value", only(control("spset", 21, "set", zero)), kOp, 21,
       Any(50.0), "OUT_OF_RANGE", "This control cannot write that value.", "\"Press1.setpoint\""},
      {"a hold-to-run tag",
       {},
       kOp,
       22,
       Any(true),
       "WRITE_NOT_ALLOWED",
       "Press1.jog is a hold-to-run control: use it from a screen.",
       "\"Press1.jog\""},
      {"a hold-to-run tag, also for an administrator",
       {},
       kAdminUser,
       22,
       Any(true),
       "WRITE_NOT_ALLOWED",
       "Press1.jog is a hold-to-run control: use it from a screen.",
       "\"Press1.jog\""},
      {"the only control is on a page the operator may only view",
       [&](Bench& b) {
         // Builds the setup and runs it at once on this bench.
         only(viewOnly)(b);
         b.access.levels["p2"] = kLevelView;
       },
       kOp, 21, Any(5.0), "FORBIDDEN",
       "You can change Press1.setpoint only from a screen you may operate.", "\"Press1.setpoint\""},
      {"a tag that asks for a password, also for an administrator",
       [](Bench& b) {
         model::Machine m = benchMachine();
         m.Groups[0].Tags[0].ConfirmRequired = "confirm_with_password";
         b.cat.snap = SnapshotOf({m});
       },
       kAdminUser, 21, Any(5.0), "CONFIRMATION_REQUIRED",
       "Press1.setpoint asks for a reason or a password, so it can only be changed from a "
       "screen.",
       "\"Press1.setpoint\""},
      {"a value outside the limits",
       {},
       kOp,
       21,
       Any(500.0),
       "OUT_OF_RANGE",
       "Value must be between 0 and 100.",
       "\"Press1.setpoint\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bench for each row, so one row's setup cannot reach the next and exactly one
    // rejection is expected in the audit.
    Bench b;
    if (c.setup) c.setup(b);
    const size_t before = b.writes();
    Result r = b.svc->AssistantWrite({}, c.tag, c.value, c.user);
    EXPECT_EQ(r.RID, "ai-write");
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(b.writes(), before);
    std::vector<store::AuditEvent> rows = b.audits("ai_write_rejected");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(detailOf(rows[0], "tag"), c.auditTag);
    EXPECT_EQ(detailOf(rows[0], "result"), "\"" + c.code + "\"");
  }
}

TEST(AssistantWrite, WritesThroughAnOperableControl) {
  Bench b;
  Result r = b.svc->AssistantWrite({}, 21, Any(42.0), kOp);
  EXPECT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Code, "");
  // 42.0 reaches the device as the single word 42, in holding register 3.
  EXPECT_EQ(b.dev->Words("holding_register", 3, 1), std::vector<uint16_t>{42});
  ASSERT_EQ(b.audits("ai_write").size(), 1u);
  EXPECT_EQ(detailOf(b.audits("ai_write")[0], "result"), "\"OK\"");

  // Of two controls, the second accepts what the first refuses.
  Constraints zero;
  // The first control now allows only 0 and the second 10 or 20. So 20 passes through the second,
  // while 30 is refused by both.
  zero.Value = Any(0.0);
  b.access.writes.clear();
  b.access.Allow(control("a", 21, "set", zero));
  Constraints choices;
  choices.Values = {Any(10.0), Any(20.0)};
  b.access.Allow(control("b", 21, "value", choices));
  // Time moves on before each further write, so that the rate check by user and tag sees them
  // spaced apart.
  b.clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(b.svc->AssistantWrite({}, 21, Any(20.0), kOp).OK);
  b.clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(b.svc->AssistantWrite({}, 21, Any(30.0), kOp).Message,
            "This control cannot write that value.");

  // A read-back that differs: written, but unverified.
  b.clock.Advance(std::chrono::seconds(2));
  // Each write queues a 7 for the following read, so the read-back differs from the 10 that was
  // sent. Installed only now, as it would spoil the read-backs above.
  b.dev->OnCall([&](const fake::CallRecord& c) {
    if (c.Kind == fake::Call::WriteRange)
      b.dev->Push(fake::Call::ReadRange, driver::RawRange{{7}, {}, {}});
  });
  Result un = b.svc->AssistantWrite({}, 21, Any(10.0), kAdminUser);
  // OK and a code come together here: the value was sent, but not confirmed.
  EXPECT_TRUE(un.OK);
  EXPECT_EQ(un.Code, "WRITE_UNVERIFIED");
  EXPECT_EQ(detailOf(b.audits("ai_write").back(), "result"), "\"WRITE_UNVERIFIED\"");
  EXPECT_EQ(detailOf(b.audits("ai_write").back(), "readBack"), "7");
}

}  // namespace
}  // namespace kel::writesvc
