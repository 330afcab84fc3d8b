/*
 * Tests the program frame piece by piece. Time is passed in as plain durations or driven by a
 * manual clock, so the wave, parts and ticker checks do not wait for real ticks. The signal test
 * raises real signals in the test process, and the output tests write to a temporary file and
 * compare the text read back.
 */
#include "internal/simframe/program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <vector>

namespace kel::simframe {
namespace {

using namespace std::chrono_literals;

TEST(ProgramTest, DemoTemperature) {
  struct Case {
    core::Duration elapsed;
    double want;
  };
  // Quarter waves give the middle, top and bottom values. The last row lies one nanosecond past
  // the top, where the curve is flat enough to stay within the tolerance.
  const Case cases[] = {
      {0s, 50},
      {15s, 80},
      {30s, 50},
      {45s, 20},
      {60s, 50},
      {7500ms, 50 + 30 * std::sin(7.5 * 6.283185307179586 / 60)},
      {std::chrono::nanoseconds(15'000'000'001), 80},
  };
  for (const Case& c : cases) EXPECT_NEAR(DemoTemperature(c.elapsed), c.want, 1e-9);
}

TEST(ProgramTest, DemoMachinePartsEveryTenthTick) {
  DemoMachine m;
  EXPECT_EQ(m.setpoint, 1500);
  EXPECT_TRUE(m.running);
  int added = 0;
  // Tick returns a bool that counts as 0 or 1; among 25 ticks only 10 and 20 add a part.
  for (int64_t k = 1; k <= 25; ++k) added += m.Tick(k, k * 500ms);
  EXPECT_EQ(added, 2);
  EXPECT_EQ(m.parts, 2u);
  EXPECT_EQ(m.counter, 25);
  m.running = false;
  // Ticks 30 and 40 would add parts if the machine were running. The last call, 40 * 500 ms,
  // leaves the temperature of 20 s.
  for (int64_t k = 26; k <= 40; ++k) m.Tick(k, k * 500ms);
  EXPECT_EQ(m.parts, 2u) << "no parts while stopped";
  EXPECT_NEAR(m.temperature, DemoTemperature(20s), 1e-12);
}

TEST(ProgramTest, TickerKeepsItsGridAndStops) {
  core::ManualClock clock;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::vector<std::pair<int64_t, core::Duration>> ticks;
  std::mutex mu;
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    RunTicker(ctx, clock, 500ms, [&](int64_t k, core::Duration e) {
      std::lock_guard lk(mu);
      ticks.emplace_back(k, e);
    });
  });
  // Waiting for the sleeper after each advance makes sure the ticker has handled its tick and
  // sleeps again before the clock moves on.
  auto step = [&](core::Duration d) {
    clock.Advance(d);
    ASSERT_TRUE(clock.WaitForSleepers(1));
  };
  ASSERT_TRUE(clock.WaitForSleepers(1));
  step(500ms);
  // The clock goes from 500 to 1800 ms, past the points at 1000 and 1500. One tick reports 1800 ms
  // and the next is due at 2000.
  step(1300ms);  // late: one tick, not three
  step(200ms);   // back on the grid at 2 s
  cancel();
  EXPECT_EQ(run.wait_for(5s), std::future_status::ready) << "ends when the context ends";
  std::lock_guard lk(mu);
  EXPECT_EQ(ticks, (std::vector<std::pair<int64_t, core::Duration>>{
                       {1, 500ms}, {2, 1800ms}, {3, 2000ms}}));
}

TEST(ProgramTest, SignalEndsTheContext) {
  SignalWatch w;
  EXPECT_FALSE(w.Context().Done());
  // The watch must already be in place here, since by default SIGTERM would end the test process.
  std::raise(SIGTERM);
  EXPECT_TRUE(w.Context().WaitFor(5s));
  w.Stop();
  // A second Stop must return quietly, and the destructor calls it once more.
  w.Stop();

  SignalWatch again;  // a new watch sees the next signal
  std::raise(SIGINT);
  EXPECT_TRUE(again.Context().WaitFor(5s));
}

// Returns what f writes. The rewind is needed between writing and reading the same stream, and
// closing the temporary file also deletes it.
std::string capture(const std::function<void(std::FILE*)>& f) {
  std::FILE* tmp = std::tmpfile();
  f(tmp);
  std::rewind(tmp);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, tmp)) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

TEST(ProgramTest, Outputs) {
  EXPECT_EQ(capture([](std::FILE* f) {
              // The inner check covers the returned exit status, the outer one the text.
              EXPECT_EQ(ListenFailed(Err::New("listen tcp :1: address in use"), f), 1);
            }),
            "error: listen tcp :1: address in use\n");
  EXPECT_EQ(capture([](std::FILE* f) { PrintStartLine("S7 simulator on 127.0.0.1:1102", f); }),
            "S7 simulator on 127.0.0.1:1102\n");

  const std::string line = capture([](std::FILE* f) {
    // With Info as the lowest level, the Debug record must leave no trace in the output.
    core::Logger log(NewTextHandler(f, core::Level::Info));
    log.Debug("hidden");
    log.With({{"module", "sim"}})
        .Info("simulated machine listening", {{"machine", 1},
                                              {"addr", "127.0.0.1:5020"},
                                              {"note", "a b"},
                                              {"ok", true},
                                              {"err", Err::New("x=1")},
                                              {"empty", ""}});
  });
  // The time differs on each run, so the comparison starts at the level. Quotes appear around
  // texts with a space or '=' and around the empty one, but not around the address.
  const auto msg = line.find(
      " level=INFO msg=\"simulated machine listening\" module=sim "
      "machine=1 addr=127.0.0.1:5020 note=\"a b\" ok=true err=\"x=1\" "
      "empty=\"\"\n");
  EXPECT_NE(msg, std::string::npos) << line;
  // Searching backwards from position 0 can match only at the start, so this checks that the line
  // begins with the time.
  EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
  EXPECT_EQ(line.find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace kel::simframe
