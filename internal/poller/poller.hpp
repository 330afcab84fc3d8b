// The scan engine: one runner per enabled machine that reads its groups at the scan
// period, hands values and states to the live cache and the broker, and executes the
// machine's writes between reads. The Poller keeps the runners in step with the stored
// configuration (start, replace, stop) from one management task.
//
//   poller::Config cfg;
//   cfg.Site = "plant";
//   cfg.DB = &pool;      // machines come from the store
//   cfg.Cache = &cache;  // live values and states
//   cfg.Pub = &pub;      // e.g. PublisherFor<broker::Broker>, or noPublish on a standby
//   auto p = poller::New(std::move(cfg));
//   p->ReloadAll();
//   p->Run(ctx);  // until ctx ends; every runner is stopped before it returns
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/driver/driver.hpp"
#include "internal/driver/registry.hpp"
#include "internal/driver/tracer.hpp"
#include "internal/model/model.hpp"
#include "internal/poller/wait.hpp"
#include "internal/store/machines.hpp"

namespace kel::live {
class Cache;
}

namespace kel::poller {

// Where tag values and machine states go as retained messages. Called from runner
// tasks and the management task at once; implementations guard themselves. An empty
// payload with retain set removes the topic's retained message.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Err Publish(std::string_view topic, std::string_view payload, bool retain) = 0;
};

// The publisher of a standby server's poller: publishes nothing, reports no error.
class noPublish final : public Publisher {
 public:
  Err Publish(std::string_view, std::string_view, bool) override { return {}; }
};

// Any object with Publish of the same shape (the embedded broker) as a Publisher.
// t must outlive the adapter.
template <class T>
class PublisherFor final : public Publisher {
 public:
  explicit PublisherFor(T& t) : t_(t) {}
  Err Publish(std::string_view topic, std::string_view payload, bool retain) override {
    return t_.Publish(topic, payload, retain);
  }

 private:
  T& t_;
};

// Where the poller reads machines from: the store (StoreSource) in the server.
class MachineSource {
 public:
  virtual ~MachineSource() = default;
  // Every enabled machine in full, and those whose stored secrets cannot be opened.
  virtual Result<store::EnabledMachines> ListEnabledMachines(const core::Context& ctx) = 0;
  // One machine in full; store::NotFound() when it does not exist.
  virtual Result<model::Machine> GetMachine(const core::Context& ctx, int64_t id) = 0;
};

// The store's machine queries over q, which must outlive the source.
std::unique_ptr<MachineSource> StoreSource(store::Q& q);

struct Config {
  // The site name: the second level of every tag topic.
  std::string Site;
  // Where machines are loaded from (through StoreSource) unless Machines is set.
  store::Q* DB = nullptr;
  MachineSource* Machines = nullptr;
  // Receives machine tables, values and states; none: nothing is reported.
  live::Cache* Cache = nullptr;
  // Receives retained tag and status messages; none: nothing is published.
  Publisher* Pub = nullptr;
  // None: the process's default logger. Tagged module=poller.
  core::Logger Log;
  // None: New of Drivers, or (without a registry) a factory that knows no protocol.
  driver::Factory NewDriver;
  const driver::Registry* Drivers = nullptr;
  // Republish interval of unchanged values and states; 0 or less: 60 s.
  core::Duration Heartbeat{0};
  // First and longest retry delay of an offline machine; 0 or less: 1 s and 30 s.
  core::Duration BaseBackoff{0};
  core::Duration MaxBackoff{0};
  // Wait after a failed configuration load; 0 or less: 5 s.
  core::Duration RetryDelay{0};
  // Every schedule, back-off, heartbeat and write wait; none: the real clock.
  const core::Clock* Clock = nullptr;
};

// One write to a machine, built by the control writes and executed by its runner.
struct WriteJob {
  // "holding_register" or "coil" for register writes; the group's type for item writes.
  model::RegisterType RegisterType;
  int64_t Address = 0;  // first address, 0 to 65535
  // Holding register values, or the codec-form words of an item write.
  std::vector<uint16_t> Words;
  // Coil values, or the one value of a bit write.
  std::vector<bool> Bits;
  // Bit 0 to 15 of one holding register, or -1 for whole registers.
  int64_t BitIndex = -1;
  // Write the bit with one masked write (function 22) instead of read, change, write.
  bool Mask = false;
  // Set: the job writes this item by address.
  std::optional<driver::Item> Item;
  // Asked on the runner's task just before execution; false refuses the write.
  std::function<bool()> Allowed;
};

struct WriteResult {
  // Why the write was not done (a core::Error refusal), or what the driver reported.
  kel::Err Err;
  // The registers or item words read after a good write; empty when that read failed.
  driver::RawRange ReadBack;
  // From queuing to the end of the execution.
  core::Duration Latency{0};
};

// The refusals of the write queue (core::Error codes).
inline constexpr std::string_view kMachineOffline = "MACHINE_OFFLINE";
inline constexpr std::string_view kQueueFull = "QUEUE_FULL";
inline constexpr std::string_view kWriteNotSent = "WRITE_NOT_SENT";
inline constexpr std::string_view kWriteOutcomeUnknown = "WRITE_OUTCOME_UNKNOWN";
inline constexpr std::string_view kWritesDisabled = "WRITES_DISABLED";
inline constexpr std::string_view kDriverError = "DRIVER_ERROR";

namespace detail {
class runner;
struct settings;
class PollerTestPeer;
}  // namespace detail

class Poller {
 public:
  // Writes a machine's queue holds, and how long Submit waits for a place.
  static constexpr size_t kQueueSize = 32;
  static constexpr std::chrono::seconds kPlaceWait{2};
  // Retry requests that may wait for the management task.
  static constexpr size_t kRetryQueue = 16;

  explicit Poller(Config cfg);
  ~Poller();  // stops runners still running (Run normally has)
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // The management task: applies configuration changes until ctx ends, then stops
  // every runner with the status "disabled" and returns. One caller at a time.
  void Run(const core::Context& ctx);
  // A full reload is due. Never blocks; any thread.
  void ReloadAll();
  // The machine's configuration must be looked at again. Never blocks; any thread.
  void MachineChanged(int64_t machineID);
  // The machine's runner reads at once, also during a back-off. Dropped when
  // kRetryQueue requests wait already. Never blocks; any thread.
  void RetryMachine(int64_t machineID);
  // The machine's traffic tracer; null before its first runner started. Kept across
  // runner replacements and after the machine stopped.
  std::shared_ptr<driver::Tracer> Tracer(int64_t machineID) const;

  // Queues the write on the machine's runner and waits for its outcome or the end of
  // ctx (give one with a deadline). Any thread, any number at once.
  WriteResult Submit(const core::Context& ctx, int64_t machineID, WriteJob job);

 private:
  friend class detail::PollerTestPeer;
  using runnerPtr = std::shared_ptr<detail::runner>;

  kel::Err reload(const core::Context& ctx);
  void startRunner(const core::Context& ctx, const model::Machine& m);
  void stopRunner(int64_t id, const runnerPtr& r, std::string_view reason);
  void stopAll();
  void clear(const std::string& topic);
  std::shared_ptr<driver::Tracer> tracer(int64_t id);
  void postWake();
  runnerPtr findQueue(int64_t id) const;

  std::unique_ptr<detail::settings> s_;
  std::unique_ptr<MachineSource> ownSource_;
  MachineSource* source_ = nullptr;

  std::mutex mu_;  // pending_, all_, wake_
  std::set<int64_t> pending_;
  bool all_ = true;
  bool wake_ = false;
  detail::Event wakeEv_;

  std::unordered_map<int64_t, runnerPtr> runners_;  // the Run task only

  std::mutex rmu_;
  std::deque<int64_t> retries_;
  detail::Event retryEv_;

  mutable std::shared_mutex qmu_;
  std::unordered_map<int64_t, runnerPtr> queues_;
  detail::Event queuesChanged_;

  mutable std::mutex tmu_;
  std::unordered_map<int64_t, std::shared_ptr<driver::Tracer>> tracers_;
};

// Applies the defaults of Config and tags the logger; nothing runs until Run.
std::unique_ptr<Poller> New(Config cfg);

// Whether two machine records are equal apart from description, created and updated
// times and line name: a runner whose machine is sameConfig to the stored one is left
// running.
bool sameConfig(const model::Machine& a, const model::Machine& b);
// Whether a write queued under a's configuration still means the same under b's: the
// connection, addresses and every tag's place, encoding (formula included) and write
// limits. Queued writes pass to a replacement runner only then.
bool sameWriteLayout(const model::Machine& a, const model::Machine& b);

}  // namespace kel::poller
