// The runner: the one task that talks to one machine. It reads the machine's groups at
// the scan period, decides online, failing and offline, applies deadbands, reports to
// the live cache and the publisher, and executes the machine's writes between reads.
// Nothing calls into a runner but its wake signal, its write queue and its flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/broker/payload.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/decode/spec.hpp"
#include "internal/decode/value.hpp"
#include "internal/driver/driver.hpp"
#include "internal/live/live.hpp"
#include "internal/model/model.hpp"
#include "internal/poller/layout.hpp"
#include "internal/poller/poller.hpp"
#include "internal/poller/wait.hpp"
#include "internal/poller/writes.hpp"

namespace kel::poller::detail {

// The poller's Config after defaults, shared by its runners (the poller outlives them).
struct settings {
  std::string site;
  live::Cache* cache = nullptr;
  Publisher* pub = nullptr;
  driver::Factory newDriver;
  core::Duration heartbeat{0};
  core::Duration baseBackoff{0};
  core::Duration maxBackoff{0};
  core::Duration retryDelay{0};
  const core::Clock* clock = nullptr;
  core::Logger log;  // module=poller
};

// What was last published for one tag, on the tag's present topic: when a replacement
// runner gives the tag another topic, the poller starts its record afresh. The quality is
// kept as its live::QualityCode (0, another text, never counts as unchanged), so a million
// records hold no strings.
struct publication {
  bool set = false;  // false: nothing published yet
  uint8_t q = 0;
  decode::Value v;
  core::SteadyTime at{};
};

// The runner's memory, passed on to a replacement runner.
struct state {
  int64_t fails = 0;  // consecutive failed cycles
  core::Duration backoff{0};
  std::string status{live::kUnknown};
  int64_t lastSeen = 0;  // Unix ms of the last good cycle
  int64_t latencyMs = 0;
  int64_t errorCount = 0;
  int64_t overruns = 0;
  std::optional<core::SteadyTime> lastOverrun;  // when the overrun warning was logged
  // One record per distinct tag id of the runner, ascending id; a runner builds its own
  // from the one it inherits and does not add or remove records once it is built, so
  // it refers to them by index.
  std::vector<std::pair<int64_t, publication>> published;
  std::unordered_map<int64_t, decode::Value> held;  // deadband tags holding a value
  broker::StatusPayload statusPub;
  core::SteadyTime statusAt{};
  std::string statusName;  // "" until a status was published
  bool wroteInCycle = false;

  // The record of id; null when there is none.
  publication* publishedOf(int64_t id);
};

class runner {
 public:
  // drv is the traced driver; queue is the old runner's when its writes pass over; d is
  // digestOf(m).
  runner(const settings& s, std::unique_ptr<driver::Driver> drv, std::optional<state> inherited,
         model::Machine m, const tagDigests& d, std::shared_ptr<writeQueue> queue);
  ~runner();  // stops the task when it still runs
  runner(const runner&) = delete;
  runner& operator=(const runner&) = delete;

  void start(const core::Context& ctx);
  void cancel();
  // Waits until the task has ended (closing the driver and answering or handing over
  // the queued writes). Only the poller's task calls it.
  void wait();
  // Reads at once, also during a back-off. Any thread.
  void postWake();

  // The machine without its tags (its groups are kept); digests() stands for them.
  const model::Machine& machine() const { return m_; }
  const tagDigests& digests() const { return digests_; }
  // Every tag's id in scan order (ids may repeat).
  std::vector<int64_t> tagIDs() const;
  // Every distinct tag id with its topic, ascending id, fixed for the runner's life.
  // Built on each call: the runner keeps the topics' common prefix and each tag's level
  // once, not a string per tag.
  std::vector<std::pair<int64_t, std::string>> tagTopics() const;
  // The topic of the tag; none when the runner has no such tag.
  std::optional<std::string> topicOf(int64_t id) const;
  // Before start and after the task has ended only.
  state& st() { return st_; }

  const std::shared_ptr<writeQueue>& writes() const { return writes_; }
  bool ended() const { return done_.load(std::memory_order_acquire); }
  Event& doneEvent() { return doneEv_; }

  std::atomic<bool> offline{false};
  std::atomic<bool> handover{false};
  std::atomic<bool> dropQueue{false};

 private:
  static constexpr size_t npos = std::numeric_limits<size_t>::max();

  // One tag in scan order: all of the tag the runner uses after it was built.
  struct tagRef {
    int64_t id = 0;
    int64_t address = 0;
    double deadband = 0;  // above 0: a numeric tag that holds its value within it
    uint32_t spec = 0;    // in specs_; registers: the full spec; items: ABCD, bit 0
    uint32_t unit = 0;    // in units_
    uint32_t rec = 0;     // in ids_ and st_.published (the same order)
  };
  // One distinct tag id: where its topic level lies in levels_ (the last of its tags
  // sets it when an id repeats).
  struct idRef {
    int64_t id = 0;
    uint32_t at = 0;
    uint32_t size = 0;
  };
  struct groupRef {
    int64_t start = 0;
    size_t first = 0;  // index of its first tag in tags_
    size_t count = 0;
    bool items = false;
    bool bits = false;
    bool inRange = true;  // start and end fit the 16-bit address space
    driver::Range range;
    std::vector<driver::Item> itemList;
  };
  enum class woke { write, wake, timer, done };

  void run(const core::Context& ctx);
  void loop(const core::Context& ctx);
  woke waitUntil(const core::Context& ctx, core::SteadyTime next);
  kel::Err cycle(const core::Context& ctx);
  kel::Err readItems(const core::Context& ctx, const groupRef& g, kel::Err& answered);
  void appendDecoded(const groupRef& g, const driver::RawRange& raw);
  void setBad(const groupRef& g, int64_t ts);
  void applyDeadband();
  void publish(const live::Status& status);
  void send(std::string_view topic, const broker::TagPayload& p);
  void send(std::string_view topic, const broker::StatusPayload& p);
  // The topic of ids_[rec] in topic_, which is reused.
  std::string_view topicAt(uint32_t rec);
  bool switchPath();
  void setDriver(std::unique_ptr<driver::Driver> d);
  int64_t nowMs() const;

  // Writes (writes.cpp).
  bool drainWrites(const core::Context& ctx);
  void handle(const core::Context& ctx, const std::shared_ptr<writeReq>& r);
  void refuseQueued(const kel::Err& why);
  void refuse(writeReq& r, const kel::Err& why);
  void endWrites(const core::Context& ctx);
  WriteResult executeSafe(const core::Context& ctx, writeReq& r);
  WriteResult execute(const core::Context& ctx, writeReq& r);
  kel::Err writeBit(const core::Context& ctx, const WriteJob& job);
  void executeItem(const core::Context& ctx, const WriteJob& job, WriteResult& res);

  const settings& s_;
  const core::Clock& clock_;
  model::Machine m_;  // its tags dropped once the refs are built
  const tagDigests digests_;
  const core::Logger log_;
  std::unique_ptr<driver::Driver> drv_;
  driver::ItemDriver* items_ = nullptr;  // drv_ as an item driver, or null
  bool onBackup_ = false;
  state st_;
  std::shared_ptr<writeQueue> writes_;

  // Every tag topic is prefix_ followed by the tag's own level, kept in levels_.
  std::string prefix_;
  std::string levels_;
  std::vector<idRef> ids_;  // ascending id
  std::string topic_;       // topic buffer, reused
  // The distinct specs of the tags: a machine's tags mostly share a few.
  std::vector<decode::Spec> specs_;
  std::vector<std::string> units_;  // the same: a few distinct units
  std::vector<tagRef> tags_;
  std::vector<groupRef> groups_;
  std::vector<live::Sample> values_;  // one per tag, reused every cycle
  std::string buf_;                   // payload buffer, reused

  core::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  Event doneEv_;
  std::atomic<bool> wakePosted_{false};
  Event wakeEv_;
};

}  // namespace kel::poller::detail
