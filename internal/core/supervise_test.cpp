/*
 * Drives supervision with a manual clock, so restarts and pauses are checked without real waiting.
 * The supervised task runs on a second thread while the test advances time or cancels, using
 * WaitForSleepers to keep the two in step.
 */
#include "internal/core/supervise.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/core/testing/logcapture.hpp"

namespace kel::core {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Supervise, NormalReturnRunsOnce) {
  testing::LogCapture cap;
  int runs = 0;
  Supervise(Context(), cap.logger(), "once", [&](const Context&) { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(cap.count(), 0u) << "Supervise writes no record of its own";
}

TEST(Supervise, FaultsRestartWithDoublingPause) {
  ManualClock clock;
  testing::LogCapture cap;
  const auto start = clock.Now();
  std::mutex mu;
  std::vector<int64_t> startedAt;
  auto [ctx, cancel] = WithCancel(Context());
  // The fault count covers the whole process, so only differences from this value mean anything.
  const uint64_t before = Panics();
  std::thread t([&] {
    Supervise(
        ctx, cap.logger(), "poller Press 4",
        [&](const Context&) {
          {
            std::lock_guard lk(mu);
            startedAt.push_back(duration_cast<seconds>(clock.Now() - start).count());
          }
          throw std::runtime_error("bad register");
        },
        clock);
  });
  // Advance second by second, only while the task sleeps, so every wake-up is seen.
  for (int s = 0; s < 121; ++s) {
    // Without this wait the clock could move before the task had begun its pause, and the recorded
    // start times would shift.
    ASSERT_TRUE(clock.WaitForSleepers(1)) << "at " << s << " s";
    clock.Advance(1s);
  }
  // The run at 121 s has been recorded by the time its pause begins, so cancelling now leaves the
  // counts settled.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t.join();
  // The gaps are 1, 2, 4, 8, 16 and then 30 s, where doubling would have given 32.
  const std::vector<int64_t> want = {0, 1, 3, 7, 15, 31, 61, 91, 121};
  EXPECT_EQ(startedAt, want);
  EXPECT_EQ(Panics() - before, want.size());
  ASSERT_EQ(cap.count(), want.size());
  const std::string& line = cap.lines[0];
  EXPECT_NE(line.find(R"("msg":"panic recovered")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("task":"poller Press 4")"), std::string::npos);
  EXPECT_NE(line.find(R"("panic":"bad register")"), std::string::npos);
  EXPECT_NE(line.find(R"("stack":")"), std::string::npos);
}

TEST(Supervise, CancelDuringPauseReturnsWithoutRerun) {
  ManualClock clock;
  std::atomic<int> runs{0};
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&] {
    Supervise(
        ctx, Logger(NewJSONHandler([](Level, std::string_view) {}, Level::Error)), "x",
        [&](const Context&) {
          ++runs;
          // An int is no std::exception, so this also shows that other thrown types are caught.
          throw 42;
        },
        clock);
  });
  // Ensures that cancel lands in the pause, after the first run; a second run would raise the
  // count to 2.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t.join();
  EXPECT_EQ(runs, 1);
}

TEST(Recover, StopsFaultAndCounts) {
  testing::LogCapture cap;
  const uint64_t before = Panics();
  EXPECT_TRUE(Recover(cap.logger(), "http GET /x", [] { throw std::logic_error("oops"); }));
  // A function that returns normally must leave the count alone, hence the difference of 1 below.
  EXPECT_FALSE(Recover(cap.logger(), "http GET /x", [] {}));
  EXPECT_EQ(Panics() - before, 1u);
  EXPECT_EQ(PanicText(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace kel::core
