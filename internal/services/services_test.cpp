#include "internal/services/services.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/services/testlog.hpp"

namespace kel::services {
namespace {

using namespace std::chrono_literals;

const char* const kHeld = "A held control is active. Data collection can stop when it is released.";

// A service body that counts its launches and ends when cancelled, or, with hold set,
// only once released as well (a run that ignores its cancellation).
class Body {
 public:
  explicit Body(bool hold = false) : hold_(hold) {}
  RunFunc Fn() {
    return [this](const core::Context& ctx) {
      {
        std::lock_guard lk(mu_);
        ++launches_;
        cv_.notify_all();
      }
      ctx.Wait();
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !hold_ || released_; });
      ++ended_;
    };
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitLaunches(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return launches_ >= n; });
  }
  int Launches() {
    std::lock_guard lk(mu_);
    return launches_;
  }
  int Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_;
  bool released_ = false;
  int launches_ = 0;
  int ended_ = 0;
};

class Records {
 public:
  RecordFunc Fn() {
    return [this](std::string_view id, std::string_view ev, std::string_view user) {
      std::lock_guard lk(mu_);
      items_.push_back(std::string(id) + " " + std::string(ev) + " " + std::string(user));
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

Status statusOf(const Manager& m, const std::string& id) {
  for (const Status& s : m.List())
    if (s.id == id) return s;
  ADD_FAILURE() << "no status for " << id;
  return {};
}

std::string json(const Status& s) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, s);
  return out;
}

struct Fixture {
  core::ManualClock clock;
  LogCapture logs;
  Records records;
  Manager m{logs.Logger(), records.Fn(), ManagerOptions{&clock}};
};

TEST(Manager, StopAndStartByAPerson) {
  Body body;
  Fixture f;  // after what its runs use, so it ends them first
  const core::WallTime added = f.clock.Now();
  ASSERT_FALSE(f.m.Add("logging", body.Fn()));
  ASSERT_TRUE(body.WaitLaunches(1));
  Status s = statusOf(f.m, "logging");
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.since, added);
  EXPECT_EQ(json(s),
            R"({"id":"logging","state":"running","since":")" + core::FormatTime(added) + R"("})");

  f.clock.Advance(90s);
  const core::WallTime stopped = f.clock.Now();
  EXPECT_FALSE(f.m.Stop("logging", "anna"));
  EXPECT_EQ(body.Ended(), 1) << "Stop returns after the run ended";
  s = statusOf(f.m, "logging");
  EXPECT_EQ(s.state, "stopped");
  EXPECT_EQ(s.stoppedBy, "anna");
  ASSERT_TRUE(s.lastStoppedAt);
  EXPECT_EQ(*s.lastStoppedAt, stopped);
  EXPECT_EQ(json(s), R"({"id":"logging","state":"stopped","since":")" + core::FormatTime(stopped) +
                         R"(","stoppedBy":"anna","lastStoppedAt":")" + core::FormatTime(stopped) +
                         R"("})");

  EXPECT_FALSE(f.m.Stop("logging", "carl")) << "stopping a stopped service is no error";
  EXPECT_EQ(statusOf(f.m, "logging").stoppedBy, "anna");

  f.clock.Advance(30s);
  EXPECT_FALSE(f.m.Start("logging", "ben"));
  ASSERT_TRUE(body.WaitLaunches(2));
  s = statusOf(f.m, "logging");
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.since, f.clock.Now());
  EXPECT_EQ(s.stoppedBy, "") << "cleared by the launch";
  ASSERT_TRUE(s.lastStoppedAt) << "kept across starts";
  EXPECT_EQ(*s.lastStoppedAt, stopped);
  EXPECT_EQ(json(s).find("stoppedBy"), std::string::npos);

  EXPECT_FALSE(f.m.Start("logging", "ben")) << "starting a running service is no error";
  EXPECT_EQ(body.Launches(), 2);

  EXPECT_EQ(f.records.Get(),
            (std::vector<std::string>{"logging stopped anna", "logging started ben"}));
  EXPECT_EQ(f.logs
                .Matching({"service stopped by a user", R"("service":"logging")",
                           R"("user":"anna")", R"("level":"INFO")"})
                .size(),
            1u);
  EXPECT_EQ(f.logs.Matching({"service started by a user", R"("user":"ben")"}).size(), 1u);
}

TEST(Manager, GuardRefusesStop) {
  Body polling, logging;
  std::atomic<bool> held{true};
  Fixture f;  // after what its runs use, so it ends them first
  ASSERT_FALSE(f.m.Add("polling", polling.Fn(), [&]() -> Err {
    if (held) return Refused(kHeld);
    return {};
  }));
  ASSERT_FALSE(f.m.Add("logging", logging.Fn()));
  ASSERT_TRUE(polling.WaitLaunches(1));
  ASSERT_TRUE(logging.WaitLaunches(1));

  struct Case {
    const char* name;
    std::function<Err()> op;
  };
  const Case cases[] = {
      {"Stop", [&] { return f.m.Stop("polling", "anna"); }},
      {"Restart", [&] { return f.m.Restart("polling", "anna"); }},
      {"StopAll", [&] { return f.m.StopAll("anna"); }},
      {"RestartAll", [&] { return f.m.RestartAll("anna"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Err e = c.op();
    ASSERT_TRUE(e);
    const RefusedError* r = As<RefusedError>(e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Reason, kHeld);
    EXPECT_EQ(e.Text(), kHeld) << "the reason is passed back unchanged";
  }
  EXPECT_EQ(statusOf(f.m, "polling").state, "running");
  EXPECT_EQ(statusOf(f.m, "logging").state, "running") << "StopAll refuses as a whole";
  EXPECT_FALSE(statusOf(f.m, "polling").lastStoppedAt);
  EXPECT_EQ(polling.Ended() + logging.Ended(), 0);
  EXPECT_TRUE(f.records.Get().empty());

  held = false;
  EXPECT_FALSE(f.m.Stop("polling", "anna"));
  EXPECT_EQ(statusOf(f.m, "polling").state, "stopped");
}

TEST(Manager, FaultingGuardRefuses) {
  Body body;
  Fixture f;  // after what its runs use, so it ends them first
  ASSERT_FALSE(f.m.Add("alarms", body.Fn(), []() -> Err { throw std::runtime_error("boom"); }));
  Err e = f.m.Stop("alarms", "anna");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("boom"), std::string::npos) << e.Text();
  EXPECT_EQ(statusOf(f.m, "alarms").state, "running");
  // StopAll runs each Stop on a thread of its own: a throwing guard must not end the process.
  EXPECT_TRUE(f.m.StopAll("anna"));
}

TEST(Manager, SlowStopIsReportedAsStillStopping) {
  Body slow(/*hold=*/true);
  Fixture f;  // after what its runs use, so it ends them first
  ASSERT_FALSE(f.m.Add("reports", slow.Fn()));
  ASSERT_TRUE(slow.WaitLaunches(1));

  auto stop = std::async(std::launch::async, [&] { return f.m.Restart("reports", "anna"); });
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.clock.Advance(14s);
  EXPECT_EQ(stop.wait_for(50ms), std::future_status::timeout) << "waits the full 15 s";
  f.clock.Advance(1s);
  Err e = stop.get();
  EXPECT_TRUE(Is(e, ErrStillStopping())) << e.Text();
  EXPECT_EQ(statusOf(f.m, "reports").state, "stopping");
  EXPECT_EQ(statusOf(f.m, "reports").stoppedBy, "anna");
  EXPECT_TRUE(Is(f.m.Start("reports", "ben"), ErrStillStopping()));
  EXPECT_EQ(slow.Launches(), 1);

  // A second stop while the first is under way waits too, and records nothing.
  auto again = std::async(std::launch::async, [&] { return f.m.Stop("reports", "carl"); });
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.clock.Advance(15s);
  EXPECT_TRUE(Is(again.get(), ErrStillStopping()));
  EXPECT_EQ(f.records.Get(), (std::vector<std::string>{"reports stopped anna"}));

  // The run ends at last: the state follows on its own and a start works again.
  slow.Release();
  f.m.Halt("reports");
  EXPECT_EQ(statusOf(f.m, "reports").state, "stopped");
  EXPECT_FALSE(f.m.Stop("reports", "carl"));
  EXPECT_FALSE(f.m.Start("reports", "ben"));
  EXPECT_TRUE(slow.WaitLaunches(2));
  EXPECT_EQ(statusOf(f.m, "reports").state, "running");
}

TEST(Manager, RunThatReturnedByItself) {
  std::atomic<int> runs{0};
  Fixture f;  // after what its runs use, so it ends them first
  ASSERT_FALSE(f.m.Add("updates", [&](const core::Context&) { ++runs; }));
  f.m.Halt("updates");  // waits for the run's end
  EXPECT_EQ(runs, 1) << "a normal return is not restarted";
  EXPECT_EQ(statusOf(f.m, "updates").state, "running") << "the state follows the operations";
  EXPECT_FALSE(f.m.Stop("updates", "anna"));
  EXPECT_EQ(statusOf(f.m, "updates").state, "stopped");
  EXPECT_EQ(f.clock.Sleepers(), 0u);
  EXPECT_FALSE(f.m.Restart("updates", "anna"));
  f.m.Halt("updates");
  EXPECT_EQ(runs, 2);
}

TEST(Manager, FaultingRunIsRestartedBySupervise) {
  Body body;
  std::atomic<int> calls{0};
  Fixture f;  // after what its runs use, so it ends them first
  ASSERT_FALSE(f.m.Add("energy", [&, fn = body.Fn()](const core::Context& ctx) {
    if (calls++ == 0) throw std::runtime_error("meter table missing");
    fn(ctx);
  }));
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(body.Launches(), 0);
  f.clock.Advance(1s);
  ASSERT_TRUE(body.WaitLaunches(1));
  EXPECT_EQ(
      f.logs.Matching({"panic recovered", R"("task":"energy")", "meter table missing"}).size(), 1u);
  EXPECT_FALSE(f.m.Stop("energy", "anna"));
  EXPECT_EQ(statusOf(f.m, "energy").state, "stopped");
}

TEST(Manager, AllServices) {
  Body a, b, slow(/*hold=*/true);
  Fixture f;  // after what its runs use, so it ends them first
  ASSERT_FALSE(f.m.Add("alarms", a.Fn()));
  ASSERT_FALSE(f.m.Add("backups", b.Fn()));
  ASSERT_FALSE(f.m.Add("reports", slow.Fn()));
  EXPECT_TRUE(f.m.Add("alarms", a.Fn())) << "a taken id is refused";
  EXPECT_EQ(f.m.List().size(), 3u);

  // One slow service: the others still restart; the slow one answers "still stopping".
  auto restart = std::async(std::launch::async, [&] { return f.m.RestartAll("anna"); });
  // Wait for the quick runs to end (Halt waits for a run's end), so that moving the
  // clock can only time out the slow stop; advance until it gave up.
  f.m.Halt("alarms");
  f.m.Halt("backups");
  for (int i = 0; i < 200 && restart.wait_for(0s) != std::future_status::ready; ++i) {
    f.clock.WaitForSleepers(1, 50ms);
    f.clock.Advance(15s);
  }
  ASSERT_EQ(restart.wait_for(10s), std::future_status::ready);
  Err e = restart.get();
  EXPECT_TRUE(Is(e, ErrStillStopping())) << e.Text();
  std::vector<std::string> states;
  for (const Status& s : f.m.List()) states.push_back(s.id + "=" + s.state);
  EXPECT_EQ(states,
            (std::vector<std::string>{"alarms=running", "backups=running", "reports=stopping"}));
  EXPECT_EQ(a.Launches(), 2);
  EXPECT_EQ(b.Launches(), 2);

  slow.Release();
  f.m.Halt("reports");
  EXPECT_FALSE(f.m.StartAll("ben"));
  EXPECT_TRUE(slow.WaitLaunches(2));
  EXPECT_FALSE(f.m.StopAll("carl"));
  for (const Status& s : f.m.List()) {
    EXPECT_EQ(s.state, "stopped") << s.id;
    EXPECT_EQ(s.stoppedBy, "carl") << s.id;
  }
  std::vector<std::string> recs = f.records.Get();
  EXPECT_EQ(std::count(recs.begin(), recs.end(), "alarms stopped carl"), 1);
  EXPECT_EQ(std::count(recs.begin(), recs.end(), "reports started ben"), 1);
  EXPECT_EQ(std::count(recs.begin(), recs.end(), "alarms started ben"), 0)
      << "StartAll leaves running services alone";
}

TEST(Manager, UnknownIdsAndClose) {
  Body a, b;
  Fixture f;  // after what its runs use, so it ends them first
  ASSERT_FALSE(f.m.Add("polling", a.Fn()));
  ASSERT_FALSE(f.m.Add("logging", b.Fn()));
  ASSERT_TRUE(a.WaitLaunches(1) && b.WaitLaunches(1));

  for (auto op : {&Manager::Stop, &Manager::Start, &Manager::Restart})
    EXPECT_TRUE(Is((f.m.*op)("nope", "anna"), ErrNoSuchService()));
  f.m.Halt("nope");  // returns at once

  // Halt ends the run but leaves the state and records nothing.
  f.m.Halt("polling");
  EXPECT_EQ(a.Ended(), 1);
  EXPECT_EQ(statusOf(f.m, "polling").state, "running");

  f.m.Close();
  EXPECT_EQ(b.Ended(), 1);
  for (auto op : {&Manager::Stop, &Manager::Start, &Manager::Restart})
    EXPECT_TRUE(Is((f.m.*op)("logging", "anna"), ErrShuttingDown()));
  for (auto op : {&Manager::StopAll, &Manager::StartAll, &Manager::RestartAll})
    EXPECT_TRUE(Is((f.m.*op)("anna"), ErrShuttingDown()));
  EXPECT_TRUE(Is(f.m.Stop("nope", "anna"), ErrNoSuchService()));
  std::vector<Status> list = f.m.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "polling");
  EXPECT_EQ(list[1].state, "running") << "Close leaves the states";
  EXPECT_TRUE(f.records.Get().empty());

  // Registered after Close: listed, never launched.
  Body late;
  EXPECT_FALSE(f.m.Add("energy", late.Fn()));
  EXPECT_EQ(statusOf(f.m, "energy").state, "stopped");
  EXPECT_EQ(late.Launches(), 0);
  f.m.Close();  // twice is harmless
}

}  // namespace
}  // namespace kel::services
