// Recipe loads through the real poller over a fake device: a read-back that stops the
// load, refusals that send nothing, confirmations, tag rates and shut-down.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/writesvc/bench_test.hpp"

namespace kel::writesvc {
namespace {

using namespace testing;
namespace fake = driver::fake;

// Runs LoadValues against a fake device and checks the result, the calls the device saw and the
// audit rows together. Each test first sets this tag to false, since a load on a running machine
// is refused. Hooks on the device's calls act in the middle of a load: one plants a wrong
// read-back, another holds the first write open while a second load is tried.
constexpr int64_t kRunning = 99;

// Builds a plan for machine 1 with keys made from the tag numbers, f21 for tag 21. The version is
// 2 and no factor is set, which the audit checks below rely on.
LoadPlan plan(std::vector<std::pair<int64_t, Any>> items) {
  LoadPlan p;
  p.RecipeID = 5;
  p.Recipe = "Blue";
  p.Version = 2;
  p.MachineID = 1;
  p.RunningTagID = kRunning;
  for (auto& [tag, v] : items) p.Items.push_back({"f" + std::to_string(tag), tag, v});
  return p;
}

// Gives the statuses in plan order, so one comparison covers sent, stopped and untouched values.
std::vector<std::string> statuses(const LoadResult& r) {
  std::vector<std::string> out;
  for (const LoadItemResult& i : r.Items) out.push_back(i.Status);
  return out;
}

TEST(LoadValues, ReadBackThatDiffersStopsTheLoad) {
  Bench b;
  b.liveView.over.Set(kRunning, decode::Value(false));
  int writes = 0;
  b.dev->OnCall([&](const fake::CallRecord& c) {
    // On the second write a false read-back is queued. The lamp was set to true, so the values
    // differ and the load stops there.
    if (c.Kind == fake::Call::WriteRange && ++writes == 2)
      b.dev->Push(fake::Call::ReadRange, driver::RawRange{{}, {false}, {}});
  });
  LoadResult r =
      b.svc->LoadValues({}, "", "", kOp, plan({{21, Any(10.0)}, {23, Any(true)}, {24, Any(true)}}));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, "WRITE_UNVERIFIED");
  EXPECT_EQ(r.Message,
            "Stopped at Press1.lamp: The machine did not confirm the new value. 1 of 3 values were "
            "written. Nothing was undone.");
  EXPECT_EQ(statuses(r), (std::vector<std::string>{"ok", "unverified", "not_written"}));
  // The first value stays on the device: a stopped load does not roll it back.
  EXPECT_EQ(b.dev->Words("holding_register", 3, 1), std::vector<uint16_t>{10});
  EXPECT_TRUE(b.coilWrites(3).empty()) << "the third is never sent";
  std::vector<store::AuditEvent> items = b.audits("write");
  // One row for each value sent, the unverified one included; the third has none.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(detailOf(items[0], "result"), "\"OK\"");
  EXPECT_EQ(detailOf(items[1], "result"), "\"WRITE_UNVERIFIED\"");
  EXPECT_EQ(detailOf(items[0], "op"), "\"recipe\"");
  std::vector<store::AuditEvent> load = b.audits("recipe_load");
  ASSERT_EQ(load.size(), 1u);
  EXPECT_EQ(load[0].Entity, "recipe");
  EXPECT_EQ(load[0].EntityID, "5");
  // Only the confirmed value counts, so this is 1 although two were sent.
  EXPECT_EQ(detailOf(load[0], "written"), "1");
  EXPECT_EQ(detailOf(load[0], "of"), "3");
  EXPECT_EQ(detailOf(load[0], "version"), "2");
  EXPECT_EQ(detailOf(load[0], "factor"), "<none>");
}

// Each case is refused before the loop over the values, by the plan check or by the tag rates, so
// the device's write count must not move.
TEST(LoadValues, RefusalsAreAuditedAndSendNothing) {
  struct Case {
    std::string name;
    User user;
    LoadPlan p;
    std::function<void(Bench&)> setup;
    std::string code, message;
    size_t items;
  };
  LoadPlan ruleless = plan({{21, Any(10.0)}});
  // Without a running tag a rule is refused, even though the machine stands still.
  ruleless.RunningTagID.reset();
  const User rule{0, "rule: night", false, "user", true, false};
  const Case cases[] = {
      {"a viewer",
       kViewer,
       plan({{21, Any(10.0)}, {23, Any(true)}}),
       {},
       "FORBIDDEN",
       "Your account cannot load recipes.",
       2},
      {"a rule without running check",
       rule,
       ruleless,
       {},
       "MACHINE_RUNNING",
       "This template has no running check, so a rule cannot load it.",
       1},
      {"a running machine", kOp, plan({{21, Any(10.0)}}),
       [](Bench& b) { b.liveView.over.Set(kRunning, decode::Value(true)); }, "MACHINE_RUNNING",
       "The machine is running. Load the recipe when it has stopped.", 1},
      {"one tag too often",
       kOp,
       plan({{21, Any(1.0)}, {21, Any(2.0)}, {21, Any(3.0)}}),
       {},
       "RATE_LIMITED",
       "Too many commands. Wait a moment and try again.",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each case, so rate windows and audit rows do not carry over.
    Bench b;
    // Set before the case's own setup, which lets the running machine case turn it to true.
    b.liveView.over.Set(kRunning, decode::Value(false));
    if (c.setup) c.setup(b);
    const size_t before = b.writes();
    LoadResult r = b.svc->LoadValues({}, "", "", c.user, c.p);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Message, c.message);
    // The planned values are listed in spite of the refusal; tag 21 planned three times gives
    // three items.
    EXPECT_EQ(r.Items.size(), c.items);
    for (const LoadItemResult& i : r.Items) EXPECT_EQ(i.Status, "not_written");
    EXPECT_EQ(b.writes(), before);
    std::vector<store::AuditEvent> rows = b.audits("recipe_load_rejected");
    ASSERT_EQ(rows.size(), 1u);
    // The rejection is audited through the same details as a finished load, so the written count
    // is there and is 0.
    EXPECT_EQ(detailOf(rows[0], "written"), "0");
  }
}

// Walks one plan through a blank reason, a wrong password and a full confirmation, in that order,
// on one bench.
TEST(LoadValues, ConfirmationsInTheirOrder) {
  Bench b;
  b.liveView.over.Set(kRunning, decode::Value(false));
  model::Machine m = benchMachine();
  m.Groups[0].Tags[0].ConfirmRequired = "confirm_with_password";
  // m is a copy, so the changed confirmation takes effect only once a new snapshot is put in the
  // catalog.
  b.cat.snap = SnapshotOf({m});
  const LoadPlan p = plan({{21, Any(10.0)}});
  // The password is right and the reason only spaces: the answer names the reason, which shows it
  // is checked first.
  LoadResult noReason = b.svc->LoadValues({}, "  ", "right", kOp, p);
  EXPECT_EQ(noReason.Field, "reason");
  EXPECT_EQ(noReason.Message, "Enter a reason for loading this recipe.");
  LoadResult wrong = b.svc->LoadValues({}, "new batch", "nope", kOp, p);
  EXPECT_EQ(wrong.Field, "password");
  EXPECT_EQ(wrong.Message, "The password is not correct; the recipe was not loaded.");
  EXPECT_TRUE(b.audits("write").empty());

  LoadResult ok = b.svc->LoadValues({}, "new batch", "right", kOp, p);
  EXPECT_TRUE(ok.OK) << ok.Message;
  std::vector<store::AuditEvent> all = b.mem.Events();
  std::vector<std::string> order;
  for (const store::AuditEvent& e : all) order.push_back(e.Action);
  // Two refusals leave one row each and no signature. The accepted load signs first, then writes,
  // then closes with its own row.
  EXPECT_EQ(order, (std::vector<std::string>{"recipe_load_rejected", "recipe_load_rejected",
                                             "signature", "write", "recipe_load"}));
  EXPECT_EQ(all[2].Entity, "recipe");
  EXPECT_EQ(detailOf(all[2], "signedBy"), "\"op1\"");
  EXPECT_EQ(detailOf(all[2], "of"), "1");
  EXPECT_EQ(detailOf(all[2], "version"), "2");
  // The signer is on the write row as well, so a single value can be traced without the signature
  // row.
  EXPECT_EQ(detailOf(all[3], "signedBy"), "\"op1\"");
  EXPECT_EQ(detailOf(all[3], "reason"), "\"new batch\"");
}

// With one command per second allowed to the user, a load that counted its two writes would leave
// no room for the single command that follows.
TEST(LoadValues, NotCountedAgainstTheUserAndRefusedOnceShuttingDown) {
  Bench b([](Deps& d) { d.Config.MaxPerUserPerSec = 1; });
  b.liveView.over.Set(kRunning, decode::Value(false));
  EXPECT_TRUE(b.svc->LoadValues({}, "", "", kOp, plan({{21, Any(10.0)}, {23, Any(true)}})).OK);
  // The user's own window saw none of the load's two writes.
  EXPECT_TRUE(b.svc->Execute({}, kOp, b.writeOf("r1", "sp", 21, Any(11.0))).OK);
  b.svc->Shutdown({}, std::chrono::seconds(2));
  LoadResult late = b.svc->LoadValues({}, "", "", kOp, plan({{21, Any(12.0)}}));
  // Shut-down is refused under the same code as disabled control, so the message is what tells
  // them apart.
  EXPECT_EQ(late.Code, "WRITES_DISABLED");
  EXPECT_EQ(late.Message, "The server is shutting down.");
  // beginLoad refuses before the plan is checked, so no items were filled in.
  EXPECT_TRUE(late.Items.empty());
}

// One load at a time per machine: a second load while the first writes is refused with
// nothing sent, and the machine takes loads again once the first has finished.
TEST(LoadValues, SecondLoadOnTheSameMachineIsRefusedWhileOneRuns) {
  Bench b;
  b.liveView.over.Set(kRunning, decode::Value(false));
  // entered tells the test that the first write has begun; release lets that write go on.
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> first{true};
  b.dev->OnCall([&](const fake::CallRecord& c) {
    // The exchange lets only the first write block. Later writes pass straight through, which the
    // last load needs, and a second set_value on entered would throw.
    if (c.Kind != fake::Call::WriteRange || !first.exchange(false)) return;
    entered.set_value();
    go.wait();
  });
  // The async policy is needed: a deferred call would start only at get, and the wait below would
  // never end.
  auto running = std::async(std::launch::async, [&] {
    return b.svc->LoadValues({}, "", "", kOp, plan({{21, Any(10.0)}}));
  });
  entered.get_future().wait();
  // Taken while the first write is held, so any further write seen below could only come from the
  // refused load.
  const size_t writesBefore = b.dev->CallCount(fake::Call::WriteRange);
  LoadResult busy = b.svc->LoadValues({}, "", "", kOp, plan({{21, Any(20.0)}}));
  EXPECT_FALSE(busy.OK);
  EXPECT_EQ(busy.Code, "SERVICE_BUSY");
  EXPECT_EQ(busy.Message,
            "Another recipe is being loaded on this machine. Try again when it has finished.");
  EXPECT_EQ(b.dev->CallCount(fake::Call::WriteRange), writesBefore) << "the refused load sent";
  release.set_value();
  // get returns once LoadValues has returned, and its guard has freed the machine by then, so the
  // next load cannot race with it.
  EXPECT_TRUE(running.get().OK);
  EXPECT_EQ(b.audits("recipe_load_rejected").size(), 1u);
  EXPECT_TRUE(b.svc->LoadValues({}, "", "", kOp, plan({{21, Any(30.0)}})).OK);
  // The value is 30 and not 20: the refused load never reached the register, the one after it did.
  EXPECT_EQ(b.dev->Words("holding_register", 3, 1), std::vector<uint16_t>{30});
}

}  // namespace
}  // namespace kel::writesvc
