// Recipe load checks over the bench's machine: every finding as data, the running
// check's readings, holds on the machine, confirmations and item verdicts.
#include <gtest/gtest.h>

#include <cmath>

#include "internal/core/json.hpp"
#include "internal/writesvc/bench_test.hpp"

namespace kel::writesvc {
namespace {

using namespace testing;

constexpr int64_t kRunning = 99;  // a reading the tests set themselves
// An ID of 0 is accepted because this user is marked as System; without the mark checkPlan would
// add FORBIDDEN.
const User kRule{0, "rule: night", false, "user", true, false};
User kAdminOf() { return {1, "root", true, "supervisor", false, false}; }

// A small plan builder: items by tag and value.
LoadPlan plan(std::vector<std::pair<int64_t, Any>> items, int64_t machine = 1) {
  LoadPlan p;
  p.RecipeID = 5;
  p.Recipe = "Blue";
  p.Version = 2;
  p.MachineID = machine;
  p.RunningTagID = kRunning;
  // Keys are made from the tag id, so tag 999 appears as "f999" in the JSON compared below.
  for (auto& [tag, v] : items) p.Items.push_back({"f" + std::to_string(tag), tag, v});
  return p;
}

// Joins code and sentence, so one comparison checks the number of findings, their order and their
// exact text.
std::vector<std::string> codes(const std::vector<LoadProblem>& ps) {
  std::vector<std::string> out;
  for (const LoadProblem& p : ps) out.push_back(p.Code + " " + p.Message);
  return out;
}

TEST(LoadCheck, RunningCheckReadings) {
  struct Case {
    std::string name;
    std::optional<decode::Value> reading;
    std::string quality;
    std::string blocker;  // empty: stands still
  };
  const std::string running =
      "MACHINE_RUNNING The machine is running. Load the recipe when it "
      "has stopped.";
  const std::string unknown =
      "MACHINE_RUNNING The running check has no good reading, so nobody can tell whether the "
      "machine is running.";
  // The expected sentence shows which branch answered: a good reading that is not a plain false or
  // zero gives "running", while a stale or missing one gives "unknown". A stale false must block
  // although its value alone would pass.
  const Case cases[] = {
      {"bool false", decode::Value(false), "good", ""},
      {"integer 0", decode::Value(int64_t{0}), "good", ""},
      {"float 0", decode::Value(0.0), "good", ""},
      {"true", decode::Value(true), "good", running},
      {"unsigned 0 of a UINT64 tag", decode::Value(uint64_t{0}), "good", running},
      {"text 0", decode::Value(std::string("0")), "good", running},
      {"NaN", decode::Value(std::nan("")), "good", running},
      {"a good reading without a value", decode::Value(), "good", running},
      {"stale", decode::Value(false), "stale", unknown},
      {"no reading", std::nullopt, "", unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bench per case, so the last one really has no reading for the tag and not a leftover
    // from the case before.
    Bench b;
    if (c.reading) b.liveView.over.Set(kRunning, *c.reading, c.quality);
    LoadCheck chk = b.svc->CheckValues(kOp, plan({{21, Any(5.0)}}));
    EXPECT_EQ(codes(chk.Blockers),
              c.blocker.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.blocker});
    // A blocked machine must also make the check not ready, although the item itself is in order.
    EXPECT_EQ(chk.Ready(), c.blocker.empty());
  }
}

TEST(LoadCheck, FindingsAreData) {
  Bench b;
  b.liveView.over.Set(kRunning, decode::Value(false));
  // The bench's model is changed first and then turned into a new snapshot, so the service sees
  // the stricter confirm levels and the role when it reads the catalog.
  model::Machine m = benchMachine();
  m.Groups[1].Tags[2].ConfirmRequired = "confirm_with_password";  // feed
  m.Groups[1].Tags[2].WriteRole = "admin";
  m.Groups[1].Tags[1].ConfirmRequired = "confirm";  // lamp
  b.cat.snap = SnapshotOf({m});

  // An unknown machine: one verdict per item, only one blocker names the machine.
  LoadCheck gone = b.svc->CheckValues(kOp, plan({{21, Any(5.0)}, {999, Any(1.0)}}, 77));
  EXPECT_EQ(gone.Machine, "");
  EXPECT_EQ(codes(gone.Blockers),
            std::vector<std::string>{"NOT_FOUND The machine of this recipe no longer exists."});
  ASSERT_EQ(gone.Items.size(), 2u);
  // Tag 21 exists but its machine is not 77, while 999 is in no machine; so the two items get
  // different verdicts under the same blocker.
  EXPECT_EQ(gone.Items[0].Message, "This tag belongs to another machine.");
  EXPECT_EQ(gone.Items[1].Code, "NOT_FOUND");
  // Both items carry problems as well, but a blocker is reported first.
  EXPECT_EQ(gone.firstProblem().Message, "The machine of this recipe no longer exists.");

  // Each item leaves the loop at a different point: 24 at the role, 23 passes, 21 at the value and
  // 999 at the lookup.
  LoadCheck chk = b.svc->CheckValues(
      kOp, plan({{24, Any(true)}, {23, Any(true)}, {21, Any(500.0)}, {999, Any(1.0)}}));
  EXPECT_EQ(chk.Machine, "Press1");
  EXPECT_TRUE(chk.Blockers.empty());
  // Tag 24 asks for the password level and is refused for its role, yet its level outranks the
  // "confirm" of tag 23.
  EXPECT_EQ(chk.Confirm, "confirm_with_password") << "also from a tag refused later";
  ASSERT_EQ(chk.Items.size(), 4u);
  EXPECT_EQ(chk.Items[0].Code, "FORBIDDEN");
  EXPECT_TRUE(chk.Items[1].Code.empty());
  EXPECT_TRUE(chk.Items[1].Changed);
  const LoadItemCheck& refused = chk.Items[2];
  EXPECT_EQ(refused.Code, "OUT_OF_RANGE");
  EXPECT_EQ(detail::jsonOf(refused.New), "500") << "the value as given";
  // The comparison with the current value comes after the value check, so a refused item keeps
  // false.
  EXPECT_FALSE(refused.Changed);
  EXPECT_FALSE(chk.Ready());
  // There are no blockers, so the first item with a code is named, with its path in front.
  EXPECT_EQ(chk.firstProblem().Message, "Press1.feed: Only a admin may change this tag.");
  EXPECT_TRUE(b.svc->CheckValues(kAdminOf(), plan({{24, Any(true)}})).Items[0].Code.empty())
      << "an administrator has every grade";
  // The lookup failed before a path could be copied.
  EXPECT_EQ(chk.Items[3].Tag, "");

  std::string out;
  core::JsonWriter j(out);
  WriteJSON(j, chk.Items[3]);
  EXPECT_EQ(out, R"({"key":"f999","tagId":999,"tag":"","current":null,"new":null,"changed":false,)"
                 R"("code":"NOT_FOUND","message":"This tag no longer exists."})");

  LoadCheck unknownFirst = b.svc->CheckValues(kOp, plan({{999, Any(1.0)}}));
  // With an empty path only the separator is left in front of the sentence.
  EXPECT_EQ(unknownFirst.firstProblem().Message, ": This tag no longer exists.");
}

TEST(LoadCheck, WhoAsksRunningChecksAndHolds) {
  Bench b;
  b.liveView.over.Set(kRunning, decode::Value(false));
  EXPECT_EQ(codes(b.svc->CheckValues(kViewer, plan({{21, Any(5.0)}})).Blockers),
            std::vector<std::string>{"FORBIDDEN Your account cannot load recipes."});
  LoadPlan none = plan({{21, Any(5.0)}});
  // The builder sets a running tag by default, so a template without one has to clear it.
  none.RunningTagID.reset();
  // The same plan blocks a rule and merely warns a person, who can look at the machine.
  EXPECT_EQ(codes(b.svc->CheckValues(kRule, none).Blockers),
            std::vector<std::string>{
                "MACHINE_RUNNING This template has no running check, so a rule cannot load it."});
  LoadCheck person = b.svc->CheckValues(kOp, none);
  EXPECT_TRUE(person.Ready()) << "only a warning for a person";
  ASSERT_EQ(person.Warnings.size(), 1u);
  EXPECT_EQ(person.Warnings[0].Code, "NO_RUNNING_CHECK");
  // The running check is present and reads false, so the empty item list is the single finding.
  EXPECT_EQ(codes(b.svc->CheckValues(kOp, plan({})).Blockers),
            std::vector<std::string>{"VALIDATION_FAILED This template has no field with a tag, so "
                                     "there is nothing to write."});

  // The hold is on the jog tag and the plan writes tag 21: a hold blocks the whole machine, not
  // just its own tag.
  ASSERT_EQ(b.svc->Press({}, "ws1", kOp, b.pressOf("h1")).State, "held");
  EXPECT_EQ(codes(b.svc->CheckValues(kOp2, plan({{21, Any(5.0)}})).Blockers),
            std::vector<std::string>{
                "HOLD_ACTIVE op1 is holding Press1.jog. Load the recipe when it is released."});
}

}  // namespace
}  // namespace kel::writesvc
