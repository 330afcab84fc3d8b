/*
 * Checks PollingGuard against a real write service built over fake parts: it lets polling stop
 * while nothing is held, refuses during a momentary press, and lets it stop again once the user's
 * hold is released.
 */
#include "internal/app/writes.hpp"

#include <gtest/gtest.h>

#include "internal/services/services.hpp"
#include "internal/writesvc/testing.hpp"

namespace kel::app {
namespace {

// A machine that takes every write.
class TakesAll final : public writesvc::Executor {
 public:
  // The default result counts as a successful write, so the press below can reach the state
  // "held".
  poller::WriteResult Submit(const core::Context&, int64_t, poller::WriteJob) override {
    return {};
  }
};

TEST(PollingGuard, RefusesWhileAControlIsHeld) {
  model::Machine m;
  m.ID = 1;
  m.Name = "Press1";
  m.Enabled = true;
  model::Group g;
  g.RegisterType = model::RegisterType("coil");
  model::Tag jog;
  jog.ID = 22;
  jog.Name = "jog";
  jog.DataType = decode::DataType("BOOL");
  jog.Writable = true;
  g.Tags = {jog};
  m.Groups = {g};
  writesvc::testing::FixedCatalog cat;
  cat.snap = writesvc::testing::SnapshotOf({m});
  writesvc::testing::FakeLive live;
  live.SetOnline(1, true);
  writesvc::testing::FakeAccess access;
  access.levels["p1"] = writesvc::kLevelOperate;
  writesvc::AllowedWrite aw;
  aw.PageID = "p1";
  aw.ComponentID = "jog";
  aw.ActionID = "a1";
  aw.TagID = 22;
  aw.Op = "momentary";
  aw.Constraints.Press = writesvc::Any(true);
  aw.Constraints.Release = writesvc::Any(false);
  access.Allow(aw);
  TakesAll exec;
  writesvc::Deps d;
  d.Config.Enabled = true;
  d.Access = &access;
  d.Exec = &exec;
  d.Catalog = &cat;
  d.Live = &live;
  // Deps carries plain pointers to the locals above; declared before svc, they are destroyed after
  // it.
  std::unique_ptr<writesvc::Service> svc = writesvc::New(std::move(d));

  // An Err that tests false means no objection.
  EXPECT_FALSE(PollingGuard(*svc));
  const writesvc::User op{7, "op1", false, "user", false, false};
  writesvc::PressRequest pr;
  pr.HoldID = "h1";
  pr.PageID = "p1";
  pr.ComponentID = "jog";
  pr.ActionID = "a1";
  pr.TagID = 22;
  ASSERT_EQ(svc->Press({}, "ws1", op, pr).State, "held");
  Err refused = PollingGuard(*svc);
  ASSERT_TRUE(refused);
  // The refusal must be found as a RefusedError, since its Reason is the text checked next.
  const auto* r = As<services::RefusedError>(refused);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Reason, "A held control is active. Data collection can stop when it is released.");
  // Releasing by user ID ends the hold without naming h1.
  svc->ReleaseUser({}, op.ID);
  EXPECT_FALSE(PollingGuard(*svc));
}

}  // namespace
}  // namespace kel::app
