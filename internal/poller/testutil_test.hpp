// Shared pieces of the poller's tests: machine builders, an in-memory machine source,
// a recording publisher, a log capture, and a rig that runs a Poller over fake devices
// on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"
#include "internal/driver/fake/fake.hpp"
#include "internal/live/live.hpp"
#include "internal/poller/poller.hpp"
#include "internal/poller/runner.hpp"
#include "internal/store/errors.hpp"

namespace kel::poller {

// Reaches into a Poller for what a test cannot see from outside.
namespace detail {
class PollerTestPeer {
 public:
  static size_t QueuedWrites(const Poller& p, int64_t id) {
    auto r = p.findQueue(id);
    return r ? r->writes()->size() : 0;
  }
  static size_t RetryQueue(Poller& p) {
    std::lock_guard lk(p.rmu_);
    return p.retries_.size();
  }
};
}  // namespace detail

namespace testutil {

using namespace std::chrono_literals;
namespace fake = driver::fake;

inline int64_t UnixMs(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline model::Tag Tag(int64_t id, std::string name, int64_t address, std::string type = "UINT16") {
  model::Tag t;
  t.ID = id;
  t.Name = std::move(name);
  t.Address = address;
  t.DataType = decode::DataType(type);
  return t;
}

inline model::Group Group(int64_t id, std::string type, int64_t start, int64_t end,
                          std::vector<model::Tag> tags) {
  model::Group g;
  g.ID = id;
  g.Name = "g" + std::to_string(id);
  g.RegisterType = model::RegisterType(type);
  g.Start = start;
  g.End = end;
  g.Tags = std::move(tags);
  return g;
}

// An enabled Modbus machine at host "10.0.0.<id>" with one holding-register group
// (registers 0-9) holding tag 10*id+1 "t1" at 0 and 10*id+2 "t2" at 1.
inline model::Machine Machine(int64_t id, std::string name) {
  model::Machine m;
  m.ID = id;
  m.Name = std::move(name);
  m.IP = "10.0.0." + std::to_string(id);
  m.ScanMs = 1000;
  m.TimeoutMs = 1000;
  m.Groups.push_back(Group(id * 10, "holding_register", 0, 9,
                           {Tag(id * 10 + 1, "t1", 0), Tag(id * 10 + 2, "t2", 1)}));
  return m;
}

// Machines in memory; List and Get can be made to fail.
class Source final : public MachineSource {
 public:
  void Put(model::Machine m) {
    std::lock_guard lk(mu_);
    machines_[m.ID] = std::move(m);
  }
  void Delete(int64_t id) {
    std::lock_guard lk(mu_);
    machines_.erase(id);
  }
  void Fail(kel::Err e) {
    std::lock_guard lk(mu_);
    fail_ = std::move(e);
  }
  Result<store::EnabledMachines> ListEnabledMachines(const core::Context&) override {
    std::lock_guard lk(mu_);
    if (fail_) return fail_;
    store::EnabledMachines out;
    for (const auto& [id, m] : machines_)
      if (m.Enabled) out.Machines.push_back(m);
    return out;
  }
  Result<model::Machine> GetMachine(const core::Context&, int64_t id) override {
    std::lock_guard lk(mu_);
    if (fail_) return fail_;
    auto it = machines_.find(id);
    if (it == machines_.end()) return store::NotFound();
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<int64_t, model::Machine> machines_;
  kel::Err fail_;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retain = false;
};

class RecordingPublisher final : public Publisher {
 public:
  Err Publish(std::string_view topic, std::string_view payload, bool retain) override {
    std::lock_guard lk(mu_);
    msgs_.push_back({std::string(topic), std::string(payload), retain});
    return fail_;
  }
  void Fail(kel::Err e) {
    std::lock_guard lk(mu_);
    fail_ = std::move(e);
  }
  std::vector<Message> All() const {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  std::vector<Message> On(std::string_view topic) const {
    std::lock_guard lk(mu_);
    std::vector<Message> out;
    for (const auto& m : msgs_)
      if (m.topic == topic) out.push_back(m);
    return out;
  }
  // The payloads on topic, parsed (an empty payload is a null value).
  std::vector<boost::json::value> Payloads(std::string_view topic) const {
    std::vector<boost::json::value> out;
    for (const auto& m : On(topic))
      out.push_back(m.payload.empty() ? boost::json::value() : boost::json::parse(m.payload));
    return out;
  }
  void Reset() {
    std::lock_guard lk(mu_);
    msgs_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Message> msgs_;
  kel::Err fail_;
};

// Every log record as parsed JSON.
class LogCapture {
 public:
  LogCapture()
      : logger_(core::NewJSONHandler(
            [this](core::Level, std::string_view line) {
              std::lock_guard lk(mu_);
              lines_.push_back(boost::json::parse(line).as_object());
            },
            core::Level::Debug)) {}
  const core::Logger& Logger() const { return logger_; }
  std::vector<boost::json::object> With(std::string_view msg) const {
    std::lock_guard lk(mu_);
    std::vector<boost::json::object> out;
    for (const auto& o : lines_)
      if (o.at("msg").as_string() == msg) out.push_back(o);
    return out;
  }
  size_t Count(std::string_view msg) const { return With(msg).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<boost::json::object> lines_;
  core::Logger logger_;
};

// A Poller over fake devices (one per host) on a manual clock, its Run on a thread.
struct Rig {
  explicit Rig(fake::Kind kind = fake::Kind::Registers, Config extra = {})
      : net(std::make_shared<fake::Network>(clock, kind)) {
    Config cfg = std::move(extra);
    cfg.Site = "plant";
    cfg.Machines = &source;
    cfg.Cache = &cache;
    cfg.Pub = &pub;
    cfg.Log = logs.Logger();
    cfg.NewDriver = fake::Network::Factory(net);
    cfg.Clock = &clock;
    poller = New(std::move(cfg));
  }
  ~Rig() { Stop(); }

  fake::Device& Dev(int64_t machineID) { return *net->At("10.0.0." + std::to_string(machineID)); }

  // Starts Run and waits until n runners wait for their next cycle.
  void Start(size_t sleepers = 1) {
    auto [c, cancel] = core::WithCancel(core::Context());
    ctx = c;
    stop = cancel;
    thread = std::thread([this] { poller->Run(ctx); });
    ASSERT_TRUE(clock.WaitForSleepers(sleepers));
  }
  void Stop() {
    if (!thread.joinable()) return;
    stop();
    thread.join();
  }
  // Lets time pass and waits until n tasks sleep on the clock again.
  void Step(core::Duration d, size_t sleepers = 1) {
    clock.Advance(d);
    ASSERT_TRUE(clock.WaitForSleepers(sleepers));
  }
  // Waits (real time, bounded) until msg was logged n times, then until n tasks sleep.
  void Logged(std::string_view msg, size_t n, size_t sleepers = 1) {
    for (int i = 0; i < 5000 && logs.Count(msg) < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(logs.Count(msg), n) << msg;
    ASSERT_TRUE(clock.WaitForSleepers(sleepers));
  }

  // Submit on its own thread.
  std::future<WriteResult> SubmitAsync(int64_t id, WriteJob job,
                                       core::Context c = core::Context()) {
    return std::async(std::launch::async,
                      [this, id, job = std::move(job), c] { return poller->Submit(c, id, job); });
  }

  core::ManualClock clock;
  std::shared_ptr<fake::Network> net;
  Source source;
  live::Cache cache{clock};
  RecordingPublisher pub;
  LogCapture logs;
  std::unique_ptr<Poller> poller;
  core::Context ctx;
  core::CancelFunc stop;
  std::thread thread;
};

}  // namespace testutil
}  // namespace kel::poller
