#include "internal/services/events.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/services/testlog.hpp"

namespace kel::services {
namespace {

using namespace std::chrono_literals;

// Stores what it is given, or fails while down; with block set, each insert waits until
// unblocked or its context ends.
class FakeSink final : public EventSink {
 public:
  Err Insert(const core::Context& ctx, std::span<const Event> events) override {
    std::unique_lock lk(mu_);
    ++calls_;
    cv_.notify_all();
    while (blocked_ && !ctx.Done()) cv_.wait_for(lk, 5ms);
    if (ctx.Done()) return Err::Wrap(ctx.Err(), "insert system events");
    if (down_) return Err::New("connection refused");
    stored_.insert(stored_.end(), events.begin(), events.end());
    cv_.notify_all();
    return {};
  }
  void SetDown(bool d) {
    std::lock_guard lk(mu_);
    down_ = d;
  }
  void SetBlocked(bool b) {
    std::lock_guard lk(mu_);
    blocked_ = b;
    cv_.notify_all();
  }
  bool WaitCalls(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return calls_ >= n; });
  }
  bool WaitStored(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return stored_.size() >= n; });
  }
  std::vector<std::string> Subjects() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const Event& e : stored_) out.push_back(e.subject);
    return out;
  }
  std::vector<Event> Stored() {
    std::lock_guard lk(mu_);
    return stored_;
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool down_ = false;
  bool blocked_ = false;
  int calls_ = 0;
  std::vector<Event> stored_;
};

Event ev(int i) { return Event{{}, "device", "e" + std::to_string(i), "offline", "", ""}; }

std::vector<std::string> subjects(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

struct RecorderFixture {
  core::ManualClock clock;
  LogCapture logs;
  FakeSink sink;
  Recorder rec{sink, logs.Logger(), RecorderOptions{&clock}};
};

TEST(Recorder, EventTimesAndJSON) {
  RecorderFixture f;
  const core::WallTime lastSeen = f.clock.Now() - 2h;
  f.clock.Advance(1500ms);
  f.rec.Record({{}, "server", "Kelvanor", "started", "1.4.0", ""});
  f.rec.Record({lastSeen, "server", "Kelvanor", "stopped_unexpectedly", "", ""});
  EXPECT_FALSE(f.rec.Flush(core::Context()));
  std::vector<Event> got = f.sink.Stored();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ts, f.clock.Now()) << "a zero time becomes the time of Record";
  EXPECT_EQ(got[1].ts, lastSeen) << "a given time is kept";
  EXPECT_EQ(got[1].detail, "");
  EXPECT_EQ(f.rec.Pending(), 0u);

  struct Case {
    Event e;
    std::string want;
  };
  const core::WallTime t = core::WallTime(std::chrono::milliseconds(1767225600123));
  const Case cases[] = {
      {{t, "service", "polling", "stopped", "", "anna"},
       R"({"ts":"2026-01-01T00:00:00.123Z","kind":"service","subject":"polling",)"
       R"("event":"stopped","username":"anna"})"},
      {{t, "server", "Kelvanor", "started", "1.4.0", ""},
       R"({"ts":"2026-01-01T00:00:00.123Z","kind":"server","subject":"Kelvanor",)"
       R"("event":"started","detail":"1.4.0"})"},
      {{t - 123ms, "database", "db", "offline", "", ""},
       R"({"ts":"2026-01-01T00:00:00Z","kind":"database","subject":"db","event":"offline"})"},
  };
  for (const Case& c : cases) {
    std::string out;
    core::JsonWriter w(out);
    WriteJSON(w, c.e);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Recorder, FullQueueDropsOldestWithCountedWarning) {
  RecorderFixture f;
  f.sink.SetDown(true);
  for (int i = 1; i <= 5000; ++i) f.rec.Record(ev(i));
  EXPECT_TRUE(f.rec.Flush(core::Context()));
  EXPECT_EQ(f.rec.Pending(), 5000u);
  EXPECT_EQ(f.rec.Dropped(), 0u);
  EXPECT_EQ(f.logs.Matching({"system event not written yet", "connection refused"}).size(), 1u);

  f.rec.Record(ev(5001));
  f.rec.Record(ev(5002));
  EXPECT_EQ(f.rec.Pending(), 5000u);
  EXPECT_EQ(f.rec.Dropped(), 2u);
  EXPECT_TRUE(f.logs.Matching({"system events dropped"}).empty()) << "Record never logs";

  EXPECT_TRUE(f.rec.Flush(core::Context()));
  EXPECT_EQ(f.logs
                .Matching({"system events dropped", R"("level":"WARN")", R"("dropped":2)",
                           R"("total":2)"})
                .size(),
            1u);
  // More drops within the minute: counted, warned about once the minute is over.
  f.rec.Record(ev(5003));
  EXPECT_TRUE(f.rec.Flush(core::Context()));
  EXPECT_EQ(f.logs.Matching({"system events dropped"}).size(), 1u);
  f.clock.Advance(1min);

  f.sink.SetDown(false);
  EXPECT_FALSE(f.rec.Flush(core::Context()));
  EXPECT_EQ(f.logs.Matching({"system events dropped", R"("dropped":1)", R"("total":3)"}).size(),
            1u);
  EXPECT_EQ(f.sink.Subjects(), subjects(4, 5003)) << "in order, oldest dropped";
  EXPECT_EQ(f.rec.Pending(), 0u);
}

TEST(Recorder, NeverBlocksAndLosesNothingWhileAWriteIsInFlight) {
  RecorderFixture f;
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread run([&, c = ctx] { f.rec.Run(c); });

  f.sink.SetBlocked(true);
  f.rec.Record(ev(0));
  ASSERT_TRUE(f.sink.WaitCalls(1)) << "a Record wakes the writer without a tick";
  // The writer is stuck in the database; producers must still get through at once.
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 1; i <= 5001; ++i) f.rec.Record(ev(i));
  });
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready) << "Record blocked";
  EXPECT_EQ(f.rec.Dropped(), 2u) << "e0 (being written) and e1 fell out of the full queue";

  f.sink.SetBlocked(false);
  ASSERT_TRUE(f.sink.WaitStored(5001));
  cancel();
  run.join();
  std::vector<std::string> want = {"e0"};
  for (const std::string& s : subjects(2, 5001)) want.push_back(s);
  EXPECT_EQ(f.sink.Subjects(), want) << "each event once, none lost beyond the counted drops";
  EXPECT_EQ(f.rec.Pending(), 0u);
}

TEST(Recorder, RunRetriesOnTicksAndOrderlyStopLosesNothing) {
  RecorderFixture f;
  f.sink.SetDown(true);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread run([&, c = ctx] { f.rec.Run(c); });

  for (int i = 1; i <= 3; ++i) f.rec.Record(ev(i));
  ASSERT_TRUE(f.sink.WaitCalls(1));
  f.sink.SetDown(false);
  // No new event: only the 5 s tick retries.
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  const int before = f.sink.Calls();
  f.clock.Advance(4s);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(f.sink.Calls(), before) << "no flush before the tick";
  f.clock.Advance(1s);
  ASSERT_TRUE(f.sink.WaitStored(3));
  EXPECT_EQ(f.sink.Subjects(), subjects(1, 3));

  // The database goes away again; events pile up; the run is stopped.
  f.sink.SetDown(true);
  for (int i = 4; i <= 250; ++i) f.rec.Record(ev(i));
  cancel();
  run.join();
  EXPECT_GT(f.rec.Pending(), 0u) << "Run does not flush on its way out";
  f.rec.Record(ev(251));  // after Run ended: still queued

  // The final flush at shut-down writes everything, in order, across several batches.
  f.sink.SetDown(false);
  auto [flushCtx, flushCancel] = core::WithTimeout(core::Context(), 3s);
  EXPECT_FALSE(f.rec.Flush(flushCtx));
  flushCancel();
  EXPECT_EQ(f.sink.Subjects(), subjects(1, 251));
  EXPECT_EQ(f.rec.Pending(), 0u);
}

TEST(Recorder, StopDuringAWriteOfTheWriterStoresTheBatchOnce) {
  // An insert cut short may have been stored already; writing the batch again at the
  // final flush would store it twice. So the writer's insert runs to its end.
  RecorderFixture f;
  f.sink.SetBlocked(true);
  f.rec.Record(ev(1));
  f.rec.Record(ev(2));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread run([&, c = ctx] { f.rec.Run(c); });
  ASSERT_TRUE(f.sink.WaitCalls(1));
  cancel();
  f.sink.SetBlocked(false);
  run.join();
  EXPECT_EQ(f.rec.Pending(), 0u);
  EXPECT_FALSE(f.rec.Flush(core::Context()));
  EXPECT_EQ(f.sink.Subjects(), subjects(1, 2));
}

TEST(Recorder, CancelledWriteKeepsTheEventQuietly) {
  RecorderFixture f;
  f.sink.SetBlocked(true);
  f.rec.Record(ev(1));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto flush = std::async(std::launch::async, [&, c = ctx] { return f.rec.Flush(c); });
  ASSERT_TRUE(f.sink.WaitCalls(1));
  cancel();
  Err e = flush.get();
  EXPECT_TRUE(Is(e, core::Canceled())) << e.Text();
  EXPECT_TRUE(f.logs.Matching({"system event not written yet"}).empty());
  EXPECT_EQ(f.rec.Pending(), 1u);

  // An ended context writes nothing, and an empty queue is no error even then.
  EXPECT_TRUE(Is(f.rec.Flush(ctx), core::Canceled()));
  f.sink.SetBlocked(false);
  EXPECT_FALSE(f.rec.Flush(core::Context()));
  EXPECT_FALSE(f.rec.Flush(ctx));
  EXPECT_EQ(f.sink.Subjects(), subjects(1, 1));
}

}  // namespace
}  // namespace kel::services
