#include "internal/live/subscriber.hpp"

#include <gtest/gtest.h>

#include "internal/live/testutil.hpp"

namespace kel::live {
namespace {

using namespace testutil;

class SubscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.SetMachine(Mach(3, "Press 3", {30, 31}, 1));
    c.SetMachine(Mach(7, "Press 1", {70, 71}));
    Update(c, 3, {Val(30, int64_t{1}), Val(31, int64_t{1})});
    Update(c, 7, {Val(70, int64_t{1})});
    c.SetSystem(std::vector<Value>{Val(-1, 1.0), Val(-2, 2.0)});
  }

  // Reports one cycle of both machines with every tag at n.
  void Cycle(int64_t n) {
    Update(c, 3, {Val(30, n), Val(31, n)});
    Update(c, 7, {Val(70, n), Val(71, n)});
  }

  core::ManualClock clock;
  Cache c{clock};
};

TEST_F(SubscriberTest, WithoutSelectionNothingArrives) {
  auto s = c.Subscribe();
  for (int64_t n = 2; n < 5; ++n) {
    Cycle(n);
    c.SetSystem(std::vector<Value>{Val(-1, static_cast<double>(n))});
    clock.Advance(1s);
  }
  EXPECT_TRUE(Due(*s).empty());
}

TEST_F(SubscriberTest, SetFilterQueuesTheSnapshotThenChanges) {
  auto s = c.Subscribe();
  s->SetFilter({});
  // The snapshot comes whole, in snapshot order (machines by name), without system
  // values.
  EXPECT_EQ(Describe(Due(*s)), "S7 S3 V70=1 V30=1 V31=1");
  EXPECT_TRUE(Due(*s).empty());

  clock.Advance(250ms);
  Cycle(2);
  c.SetSystem(std::vector<Value>{Val(-1, 9.0)});
  EXPECT_EQ(Describe(Due(*s)), "S3 S7 V30=2 V31=2 V70=2 V71=2");
}

TEST_F(SubscriberTest, SelectionRules) {
  struct Case {
    const char* name;
    Filter f;
    std::string want;  // what one cycle plus a change of $sys.cpu delivers
  };
  const std::vector<Case> cases = {
      {"one tag: its machine's status and that tag", {.Tags = {30}}, "S3 V30=2"},
      {"a server-wide value only", {.Tags = {-1}}, "V-1"},
      {"a machine's system value alone brings no status", {.Tags = {-49}}, ""},
      {"names match exactly", {.Machines = {"press 1"}}, ""},
      {"by name", {.Machines = {"Press 1"}}, "S7 V70=2 V71=2"},
      {"by line", {.Lines = {1}}, "S3 V30=2 V31=2"},
      {"line, name and tag overlap",
       {.Machines = {"Press 3"}, .Lines = {1}, .Tags = {30, 70}},
       "S3 S7 V30=2 V31=2 V70=2"},
      {"a system id and a tag", {.Tags = {-1, 31}}, "S3 V-1 V31=2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = c.Subscribe();
    s->Replace(k.f);
    clock.Advance(1s);
    Cycle(2);
    c.SetSystem(std::vector<Value>{Val(-1, 3.0)});
    EXPECT_EQ(Describe(Due(*s)), k.want);
    // Put $sys.cpu back for the next case.
    c.SetSystem(std::vector<Value>{Val(-1, 1.0)});
    Cycle(1);
  }
}

TEST_F(SubscriberTest, ChangesWithinTheIntervalAreCoalesced) {
  auto s = c.Subscribe();
  s->Replace({.Tags = {30}});
  clock.Advance(1s);
  Update(c, 3, {Val(30, int64_t{100})});
  ASSERT_EQ(Describe(Due(*s)), "S3 V30=100");  // delivered at t0

  // Ten changes in the next 100 ms, each cycle also pushing the status.
  for (int64_t n = 1; n <= 10; ++n) {
    clock.Advance(10ms);
    Update(c, 3, {Val(30, 100 + n)});
  }
  auto f = NextAsync(*s, core::Context::Background());
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(149ms);  // t0 + 249 ms
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(Ready(f));
  clock.Advance(1ms);  // t0 + 250 ms
  ASSERT_TRUE(Ready(f, 10s));
  auto got = f.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(Describe(*got), "S3 V30=110");
}

TEST_F(SubscriberTest, ReplaceMarksValuesButNotStatuses) {
  auto s = c.Subscribe();
  const Snapshot snap = s->Replace({.Machines = {"Press 3"}});
  ASSERT_EQ(snap.Machines.size(), 1u);
  ASSERT_EQ(snap.Values.size(), 2u);
  EXPECT_TRUE(Due(*s).empty());  // the snapshot was the caller's, not queued

  clock.Advance(50ms);
  Update(c, 3, {Val(30, int64_t{5})});
  EXPECT_EQ(Describe(Due(*s)), "S3");
  auto f = NextAsync(*s, core::Context::Background());
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(199ms);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(Ready(f));
  clock.Advance(1ms);  // 250 ms after the snapshot
  ASSERT_TRUE(Ready(f, 10s));
  EXPECT_EQ(Describe(*f.get()), "V30=5");
}

TEST_F(SubscriberTest, WhatIsDueWakesAWaitingReader) {
  auto s = c.Subscribe();
  s->Replace({.Tags = {30, -1}});
  clock.Advance(1s);
  Update(c, 3, {Val(30, int64_t{5})});
  ASSERT_EQ(Describe(Due(*s)), "S3 V30=5");
  clock.Advance(50ms);
  Update(c, 3, {Val(30, int64_t{6})});

  // Waiting on the pacing of status 3 and tag 30: a key never handed out is due at
  // once and ends the wait without the clock moving.
  auto f = NextAsync(*s, core::Context::Background());
  ASSERT_TRUE(clock.WaitForSleepers(1));
  c.SetSystem(std::vector<Value>{Val(-1, 7.0)});
  ASSERT_TRUE(Ready(f, 10s));
  EXPECT_EQ(Describe(*f.get()), "V-1");

  // A queued snapshot ends a wait too.
  clock.Advance(200ms);
  ASSERT_EQ(Describe(Due(*s)), "S3 V30=6");
  auto g = NextAsync(*s, core::Context::Background());
  EXPECT_FALSE(Ready(g, 20ms));
  s->SetFilter({.Machines = {"Press 1"}});
  ASSERT_TRUE(Ready(g, 10s));
  EXPECT_EQ(Describe(*g.get()), "S7 V70=1");
}

TEST_F(SubscriberTest, BatchOrder) {
  c.SetMachine(Mach(9, "Other", {12, 5}));
  auto s = c.Subscribe();
  s->Replace({.Tags = {12, 5, -2, 30, 70}});
  clock.Advance(1s);
  Update(c, 7, {Val(70, int64_t{2})});
  Update(c, 9, {Val(12, int64_t{1}), Val(5, int64_t{1})});
  c.SetSystem(std::vector<Value>{Val(-2, 5.0)});
  Update(c, 3, {Val(30, int64_t{2})});
  EXPECT_EQ(Describe(Due(*s)), "S3 S7 S9 V-2 V5=1 V12=1 V30=2 V70=2");
}

TEST_F(SubscriberTest, SetFilterDropsPendingChanges) {
  auto s = c.Subscribe();
  s->SetFilter({.Machines = {"Press 1"}});
  ASSERT_EQ(Describe(Due(*s)), "S7 V70=1");
  Update(c, 7, {Val(70, int64_t{2})});  // held back by the pacing
  s->SetFilter({.Tags = {31}});
  EXPECT_EQ(Describe(Due(*s)), "S3 V31=1");
  clock.Advance(250ms);
  Update(c, 7, {Val(70, int64_t{3})});
  Update(c, 3, {Val(31, int64_t{4})});
  EXPECT_EQ(Describe(Due(*s)), "S3 V31=4");
}

TEST_F(SubscriberTest, TagOnlyStatusFollowsFilterChanges) {
  auto s = c.Subscribe();
  s->Replace({.Tags = {30}});
  clock.Advance(1s);
  Cycle(2);
  EXPECT_EQ(Describe(Due(*s)), "S3 V30=2");
  s->Replace({.Tags = {71}});
  clock.Advance(1s);
  Cycle(3);
  EXPECT_EQ(Describe(Due(*s)), "S7 V71=3");
  // A new table that lists the tag brings that machine's status too.
  c.SetMachine(Mach(3, "Press 3", {30, 31, 71}, 1));
  clock.Advance(1s);
  Update(c, 3, {});
  EXPECT_EQ(Describe(Due(*s)), "S3");
}

TEST_F(SubscriberTest, AReaderThatStopsLosesOnlyIntermediateValues) {
  auto s = c.Subscribe();
  s->Replace({});
  for (int64_t n = 2; n <= 1000; ++n) {
    Cycle(n);
    clock.Advance(1ms);
  }
  EXPECT_EQ(Describe(Due(*s)), "S3 S7 V30=1000 V31=1000 V70=1000 V71=1000");
  EXPECT_EQ(Due(*s).size(), 0u);
}

TEST_F(SubscriberTest, CloseStopsNewMessagesAndKeepsPendingOnes) {
  auto s = c.Subscribe();
  s->Replace({.Tags = {30}});
  clock.Advance(1s);
  Update(c, 3, {Val(30, int64_t{2})});
  s->Close();
  s->Close();
  Update(c, 3, {Val(30, int64_t{3})});
  EXPECT_EQ(Describe(Due(*s)), "S3 V30=2");
  s->SetFilter({});  // a closed subscriber still answers with a snapshot...
  EXPECT_EQ(Describe(Due(*s)), "S7 S3 V70=1 V30=3 V31=1");
  clock.Advance(1s);
  Cycle(4);  // ...but gets no changes
  EXPECT_TRUE(Due(*s).empty());
}

TEST_F(SubscriberTest, NextEndsWithTheContext) {
  auto s = c.Subscribe();
  s->Replace({.Tags = {30}});

  // Nothing pending: waiting without a time limit.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto f = NextAsync(*s, ctx);
  EXPECT_FALSE(Ready(f, 20ms));
  cancel();
  ASSERT_TRUE(Ready(f, 10s));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.err(), core::Canceled()));

  // A change held back by the pacing: waiting on the clock.
  Update(c, 3, {Val(30, int64_t{9})});
  ASSERT_EQ(Describe(Due(*s)), "S3");
  auto [ctx2, cancel2] = core::WithCancel(core::Context::Background());
  auto g = NextAsync(*s, ctx2);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel2();
  ASSERT_TRUE(Ready(g, 10s));
  EXPECT_FALSE(g.get());

  // A wake while waiting delivers at once.
  clock.Advance(1s);
  auto h = NextAsync(*s, core::Context::Background());
  ASSERT_TRUE(Ready(h, 10s));  // the held change is due now
  EXPECT_EQ(Describe(*h.get()), "V30=9");
  auto i = NextAsync(*s, core::Context::Background());
  EXPECT_FALSE(Ready(i, 20ms));
  clock.Advance(1s);
  Update(c, 3, {Val(30, int64_t{10})});
  ASSERT_TRUE(Ready(i, 10s));
  EXPECT_EQ(Describe(*i.get()), "S3 V30=10");
}

}  // namespace
}  // namespace kel::live
