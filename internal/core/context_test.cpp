/*
 * Exercises the context tree and the manual clock with real threads. Contexts get short or
 * hour-long timeouts, end by cancel or by their deadline, and are then asked for state, error,
 * deadline and values. Where a callback or a sleeper may run on another thread, its result is
 * atomic and is polled or joined before the final check.
 */
#include "internal/core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/core/clock.hpp"

namespace kel::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  // The address of cancelChild serves only as a unique key; the test never reads the value.
  Context valued = WithValue(child, &cancelChild, 42);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done()) << "a value context shares its parent's cancellation";
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_FALSE(parent.Done());

  // c2 joins the parent while it is live and is ended through it. The later child is made after
  // the parent's end and takes over its error at creation.
  auto [c2, cancel2] = WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(c2.Done());
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "a child of a done context starts done";
  cancel2();
  cancelLate();
}

TEST(Context, DeadlineFiresCallbacksAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  // The cancelling thread sets the error and wakes waiters before it runs callbacks, so WaitFor
  // can return while fired is still false. The loop allows up to 200 times 5 ms, one second.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired) << "the deadline fires OnDone without anyone waiting";
  auto [child, cc] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
  cancel();
  cc();
}

// A long timeout cancelled early must not wait in the timer until its deadline: a
// caller making a thousand such contexts a second would otherwise hold a minute's worth.
TEST(Context, CancelledTimeoutsLeaveTheTimer) {
  const size_t before = detail::PendingDeadlines();
  for (int i = 0; i < 1000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context(), 1h);
    // 30 minutes is earlier than the parent's hour, so the child has a timer entry of its own and
    // each round leaves two to remove.
    auto [child, cc] = WithTimeout(ctx, 30min);
    cc();
    cancel();
    EXPECT_TRUE(ctx.Done());
  }
  // At most, not equal: entries counted in before may fire while the loop runs.
  EXPECT_LE(detail::PendingDeadlines(), before);
  // Cancelling after the deadline fired finds nothing left to remove.
  auto [ctx, cancel] = WithTimeout(Context(), 1ms);
  EXPECT_TRUE(ctx.WaitFor(10s));
  // The first error stays, so this late cancel does not turn DeadlineExceeded into Canceled.
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
}

// The timer sleeps until the earliest deadline it knew; one added later, before or
// after that time, still fires by itself, after one cancelled meanwhile too.
TEST(Context, DeadlinesFireWhateverTheTimerSleptFor) {
  // Removing the 100 ms entry does not wake the timer thread. The 150 ms deadline then relies on
  // the thread's own next look at the queue, while the 20 ms one has to wake it early.
  auto [gone, cancelGone] = WithTimeout(Context(), 100ms);
  cancelGone();
  auto [later, cancelLater] = WithTimeout(Context(), 150ms);
  auto [sooner, cancelSooner] = WithTimeout(Context(), 20ms);
  std::atomic<int> fired{0};
  auto r1 = later.OnDone([&] { fired += 1; });
  auto r2 = sooner.OnDone([&] { fired += 2; });
  for (int i = 0; i < 1000 && fired != 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired, 3);
  EXPECT_TRUE(Is(later.Err(), DeadlineExceeded()));
  cancelLater();
  cancelSooner();
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  auto [a, ca] = WithTimeout(Context(), 1h);
  // The child asks for 2 h but takes the parent's 1 h, and adds no timer entry because the
  // parent's end reaches it.
  auto [b, cb] = WithTimeout(a, 2h);
  ASSERT_TRUE(b.Deadline());
  EXPECT_EQ(*a.Deadline(), *b.Deadline());
  ca();
  cb();
}

TEST(Context, ValuesAndWithoutCancel) {
  // Both keys hold 0; lookup compares addresses, so they must be two distinct objects.
  static const char keyA = 0, keyB = 0;
  auto [base, cancel] = WithCancel(Context());
  Context v = WithValue(WithValue(base, &keyA, std::string("a")), &keyB, 7);
  Context detached = WithoutCancel(v);
  cancel();
  EXPECT_TRUE(v.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  ASSERT_NE(detached.ValueAs<std::string>(&keyA), nullptr);
  EXPECT_EQ(*detached.ValueAs<std::string>(&keyA), "a");
  EXPECT_EQ(*detached.ValueAs<int>(&keyB), 7);
  EXPECT_EQ(detached.ValueAs<int>(&keyA), nullptr) << "wrong type gives null";
  EXPECT_EQ(Context().Value(&keyA), nullptr);
}

TEST(Context, OnDoneOnceAndResetStopsIt) {
  auto [ctx, cancel] = WithCancel(Context());
  int runs = 0, removed = 0;
  // The registration has to be kept in a variable: destroying it would unregister the callback
  // before cancel.
  auto keep = ctx.OnDone([&] { ++runs; });
  auto drop = ctx.OnDone([&] { ++removed; });
  drop.Reset();
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed, 0);
  int now = 0;
  auto already = ctx.OnDone([&] { ++now; });
  EXPECT_EQ(now, 1) << "a done context runs the callback at once";
}

TEST(ManualClock, SleepEndsOnAdvanceOrCancel) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> result{-1};
  std::thread t([&] { result = clock.Sleep(ctx, 5s) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(4s);
  // Gives the sleeper time to return wrongly after 4 of its 5 seconds; -1 means it is still
  // asleep.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(result, -1);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(result, 1);

  std::thread t2([&] { result = clock.Sleep(ctx, 5s) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t2.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace kel::core
