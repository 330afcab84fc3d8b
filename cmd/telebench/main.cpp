// telebench: an IEC 104 outstation with four points and two command addresses, the
// peer for trials of the plant server's IEC 104 client driver.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/platform/iec104/server.hpp"
#include "internal/simframe/flags.hpp"
#include "internal/simframe/program.hpp"

namespace {

using namespace kel;
namespace proto = kel::platform::iec104;

// Publishes points handed over by the command handler, so the handler returns at once.
class Publisher {
 public:
  explicit Publisher(proto::Server& srv) : srv_(srv), t_([this] { loop(); }) {}
  // The flag is set under the lock, so the thread cannot miss it between testing the condition and
  // going to sleep. The join keeps the members alive until the loop has ended. Points still queued
  // are dropped.
  ~Publisher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  // With 1024 points waiting, the next one is dropped without an error. The command handler has
  // stored the value in the table by then, so an interrogation still reports it.
  void Post(proto::Point p) {
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= 1024) return;  // a flood of commands does not grow without bound
      q_.push_back(p);
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      // Tested before the queue, so a stop does not wait for the backlog to be published.
      if (stop_) return;
      proto::Point p = q_.front();
      q_.pop_front();
      // The point is copied and removed first, then the lock is let go, so Post never waits while
      // the server sends.
      lk.unlock();
      srv_.Publish({p});
      lk.lock();
    }
  }
  // Not owned. The server must outlive this object, which run ensures by declaring it first.
  proto::Server& srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<proto::Point> q_;
  bool stop_ = false;
  // Stays the last member: members are built in the order they are declared, and the thread uses
  // the others as soon as it starts.
  std::thread t_;
};

int run(int argc, char** argv) {
  simframe::FlagSet flags("telebench");
  std::string* listen = flags.String("listen", "127.0.0.1:2404", "listen address");
  simframe::ParseOrExit(flags, argc, argv);

  // Guards points, which the server's callbacks and the ticker share. Both are declared before srv
  // and so outlive the callbacks that refer to them.
  std::mutex mu;  // the point lock
  std::map<uint32_t, proto::Point> points = {
      {1001, {1001, proto::kMMeNc1, 0}},
      {1002, {1002, proto::kMMeNc1, 0}},
      {2001, {2001, proto::kMSpNa1, 1}},
      {2002, {2002, proto::kMMeNc1, 50}},
  };
  // Command address to the point it sets. It never changes, so it is read without the lock.
  const std::map<uint32_t, uint32_t> commands = {{3001, 2001}, {3002, 2002}};

  proto::Server srv;
  Publisher pub(srv);
  srv.CA = 1;
  // Copies the table under the lock, in ascending order of address because the map is sorted.
  srv.Points = [&] {
    std::lock_guard lk(mu);
    std::vector<proto::Point> out;
    for (auto& [ioa, p] : points) out.push_back(p);
    return out;
  };
  // Command 3002 with 75, for example, sets point 2002 to 75, stamps it with the current time and
  // queues a copy for publishing. The lock is released before Post.
  srv.OnCommand = [&](uint32_t ioa, double v) -> Err {
    auto it = commands.find(ioa);
    if (it == commands.end()) return Err::New("no such command");
    proto::Point copy;
    {
      std::lock_guard lk(mu);
      proto::Point& p = points[it->second];
      p.Value = v;
      p.Time = std::chrono::system_clock::now();
      copy = p;
    }
    pub.Post(copy);
    return {};
  };

  simframe::SignalWatch signals;
  // The callbacks are in place before this, since a client can connect from here on.
  auto addr = srv.Listen(*listen);
  if (!addr) return simframe::ListenFailed(addr.err());
  simframe::PrintStartLine(fmt::format(
      "IEC 104 station on {}, common address 1. IOA 1001 temperature, 1002 counter, 2001 "
      "breaker (command 3001), 2002 setpoint (command 3002)",
      *addr));

  simframe::RunTicker(
      signals.Context(), core::RealClock(), std::chrono::seconds(1),
      [&](int64_t k, core::Duration elapsed) {
        const auto now = std::chrono::system_clock::now();
        proto::Point temp{1001, proto::kMMeNc1, simframe::DemoTemperature(elapsed), false, now};
        proto::Point count{1002, proto::kMMeNc1, static_cast<double>(k), false, now};
        {
          // The table changes before the points are published, so an interrogation in between
          // already sees the new values. Publish runs outside the lock.
          std::lock_guard lk(mu);
          points[1001] = temp;
          points[1002] = count;
        }
        srv.Publish({temp, count});
      });
  // Reached once a signal ends the ticker. On return pub is destroyed before srv, so its thread is
  // joined while the server still exists.
  srv.Close();
  signals.Stop();
  return simframe::kExitOK;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
