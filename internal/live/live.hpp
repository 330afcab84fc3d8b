// The live cache: the newest value of every polled tag, the polling state of every
// machine and the system values, in memory only. Writers (the poller, the system-tags
// job) report into it; readers share one reader/writer lock over its layout, and each
// machine's values have a lock of their own, so one machine's scan cycle never waits for
// another's; every change is offered to the live subscribers (subscriber.hpp) and wakes
// the watchers of changed tags.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/decode/value.hpp"

namespace kel::live {

// Quality texts of a value.
inline constexpr std::string_view kGood = "good";
inline constexpr std::string_view kBad = "bad";
inline constexpr std::string_view kStale = "stale";
// 1, 2 or 3 for kGood, kBad or kStale, 0 for any other text: the hot paths compare the
// codes of qualities, not their texts.
uint8_t QualityCode(std::string_view q);
inline constexpr uint8_t kGoodQ = 1, kBadQ = 2, kStaleQ = 3;
// The text of a code of QualityCode; "" for 0.
std::string_view QualityText(uint8_t code);

// Status texts of a machine.
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kDisabled = "disabled";

// The least time between two messages of one key to one subscriber in the server.
inline constexpr core::Duration kMinInterval = std::chrono::milliseconds(250);

// One tag value. A negative TagID is a system value.
struct Value {
  int64_t TagID = 0;
  std::string Machine;  // empty for a server-wide system value
  std::string Tag;      // tag name, or the system value's name ("$status", "$sys.cpu")
  int64_t TS = 0;       // Unix milliseconds
  decode::Value V;      // the engineering value as the codec gives it; None is JSON null
  std::string Q;        // kGood, kBad or kStale
  std::string U;        // unit
};

// One tag's outcome of a scan cycle as a runner hands it to Update: the quality as its
// code and no names, so that a runner's table of a million tags stays small.
struct Sample {
  int64_t TagID = 0;
  int64_t TS = 0;  // Unix milliseconds
  decode::Value V;
  uint8_t Q = 0;  // kGoodQ, kBadQ or kStaleQ
};

// A tag's value and quality as a batch read gives them (no names: a reader that logs
// many tags a second needs only these).
struct Reading {
  bool Found = false;  // the cache holds a value; V and Q are empty otherwise
  decode::Value V;
  std::string Q;  // aged as Latest ages it
};

// The polling state of one machine. Counters and times are the runner's; the cache
// fills in MachineID, Machine and LineID itself.
struct Status {
  int64_t MachineID = 0;
  std::string Machine;
  std::optional<int64_t> LineID;
  int64_t TS = 0;      // Unix milliseconds
  std::string Status;  // kUnknown, kOnline, kOffline or kDisabled
  int64_t LastSeen = 0;
  int64_t LatencyMs = 0;
  std::string ErrorCode;
  std::string ErrorMessage;
  int64_t Overruns = 0;
  int64_t ErrorCount = 0;
  int64_t RetryAt = 0;  // Unix milliseconds of the next attempt while offline, 0 when none
};

// One tag of a machine as the cache needs it.
struct Tag {
  int64_t ID = 0;
  std::string Name;
  std::string Unit;
};

// The table the poller gives for one machine: every tag of every register group,
// groups in order.
struct Machine {
  int64_t ID = 0;
  std::string Name;
  std::optional<int64_t> LineID;
  int ScanMs = 0;
  std::vector<live::Tag> Tags;
};

// Both lists are always present (empty, never null, in JSON).
struct Snapshot {
  std::vector<live::Status> Machines;
  std::vector<live::Value> Values;
};

// A selection of the live data; all three lists empty selects every machine (system
// values are selected only by their ids in Tags).
struct Filter {
  std::vector<std::string> Machines = {};  // machine names, compared exactly
  std::vector<int64_t> Lines = {};
  std::vector<int64_t> Tags = {};
};

// One item of the live feed: a value or a machine status, exactly one of them.
class Message {
 public:
  Message() = default;
  Message(live::Value v) : m_(std::in_place_index<0>, std::move(v)) {}
  Message(live::Status s) : m_(std::in_place_index<1>, std::move(s)) {}

  bool IsStatus() const noexcept { return m_.index() == 1; }
  // Null when the message holds the other kind.
  const live::Value* Value() const noexcept { return std::get_if<0>(&m_); }
  const live::Status* Status() const noexcept { return std::get_if<1>(&m_); }

 private:
  friend class Subscriber;
  // Assign in place so that the held strings keep their buffers.
  void assign(const live::Value& v);
  void assign(const live::Status& s);

  std::variant<live::Value, live::Status> m_;
};

// A signal queue of capacity 1 that carries no data: any number of posts before a wait
// collapse into one. Post never waits. Meant for one waiting consumer at a time.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Post();
  // Takes a waiting signal without blocking; false when none was waiting.
  bool TryTake();
  // Waits for a signal or the end of ctx and takes the signal; false when ctx ended
  // without one.
  bool Wait(const core::Context& ctx);
  // As Wait, but also returns (false) once d has passed on clock.
  bool WaitFor(const core::Context& ctx, const core::Clock& clock, core::Duration d);

 private:
  bool wait(const core::Context& ctx, const core::Clock* clock, core::Duration d);
  bool waitOnClock(const core::Context& ctx, const core::Clock& clock, core::Duration d);

  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  int waiters_ = 0;
  // While a wait sleeps on a clock other than the real one: the cancel of the waiter's
  // private context, which Post calls once.
  const core::CancelFunc* waker_ = nullptr;
};

class Cache;
class Subscriber;

// A registration for changes of a set of tags: Signal() gets one post per cache update
// that changed any of them. Cancel (or destruction) unregisters; the signal is never
// closed. Must not outlive its cache.
class Watcher {
 public:
  ~Watcher() { Cancel(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  live::Signal& Signal() { return sig_; }
  void Cancel();

 private:
  friend class Cache;
  Watcher(Cache& c, std::vector<int64_t> tags) : c_(c), tags_(std::move(tags)) {}

  Cache& c_;
  const std::vector<int64_t> tags_;  // distinct ids
  live::Signal sig_;
  // Under the cache's lock.
  bool active_ = false;
};

namespace detail {

// A subscriber's state of one key (defined in subscriber.hpp).
struct SubKey;

// A Filter made ready for matching.
struct CompiledFilter {
  bool all = false;
  std::unordered_set<std::string> machines;
  std::unordered_set<int64_t> lines;
  std::unordered_set<int64_t> tags;

  static CompiledFilter Compile(const Filter& f);
  // Selects the machine as a whole: every tag and status of it.
  bool Selects(const live::Machine& m) const {
    return all || (!machines.empty() && machines.contains(m.Name)) ||
           (m.LineID && !lines.empty() && lines.contains(*m.LineID));
  }
  bool HasTag(int64_t id) const { return !tags.empty() && tags.contains(id); }
  // The selection rule of a pushed message (exactly one of v and s is set).
  bool Match(const live::Machine& m, const live::Value* v, const live::Status* s) const;
};

}  // namespace detail

// The cache. Thread-safe; see the lock notes on each group of members. Subscribers and
// watchers must not outlive it. Locks, in this order: the cache's mu_, a machine's
// Entry::mu, a subscriber's own.
class Cache {
 public:
  // clock is read for ages, system-value times and subscriber pacing; it must outlive
  // the cache.
  explicit Cache(const core::Clock& clock = core::RealClock(),
                 core::Duration minInterval = kMinInterval);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Registers a machine or replaces its table; keeps its status and the values of tags
  // still in the table.
  void SetMachine(const live::Machine& m);
  void RemoveMachine(int64_t machineID);
  // One scan cycle of a registered machine: values of its table, then its status.
  void Update(int64_t machineID, std::span<const live::Value> values, const live::Status& status);
  // The same from a runner's samples (quality codes, no names).
  void UpdateSamples(int64_t machineID, std::span<const live::Sample> values,
                     const live::Status& status);
  // Server-wide system values (quality forced to "good").
  void SetSystem(std::span<const live::Value> values);
  std::unique_ptr<Watcher> Watch(const std::vector<int64_t>& tagIDs);
  // A new subscriber that matches nothing until SetFilter or Replace. Include
  // subscriber.hpp to use it.
  std::unique_ptr<Subscriber> Subscribe();

  // The newest value of a tag (aged) or system value (as stored).
  std::optional<live::Value> Latest(int64_t tagID) const;
  // Latest of many tags under one lock and one reading of the clock: out[i] is tagIDs[i],
  // all from one state of the cache, so a machine's scan cycle is never seen half
  // applied. out is resized and its elements reused.
  void LatestOf(std::span<const int64_t> tagIDs, std::vector<Reading>& out) const;
  std::optional<live::Status> MachineStatus(int64_t machineID) const;
  bool Online(int64_t machineID) const;
  live::Snapshot Snapshot(const Filter& filter) const;
  // Every machine's status, in name order, without any value.
  std::vector<live::Status> Statuses() const;

  core::Duration MinInterval() const { return minInterval_; }
  const core::Clock& Clock() const { return clock_; }

 private:
  friend class Subscriber;
  friend class Watcher;

  // A subscriber that lists a tag by id, with its state of that tag's key.
  struct Fan {
    Subscriber* sub;
    detail::SubKey* key;
  };

  // A tag's value as parts: the machine's name is the entry's and a quality is its code,
  // so a million slots hold no copy of either. The tag's name and unit live in its home
  // slot only (from SetMachine on). valueOf puts a live::Value together.
  struct Slot {
    int64_t id = 0;
    int64_t ts = 0;
    uint32_t home = 0;  // the slot that holds the value of this id (ids may repeat)
    uint32_t unit = 0;  // in Entry::units
    // Home slots only: this slot's subscribers in Entry::fans; see Entry::fanVersion.
    uint32_t fansAt = 0, fanCount = 0;
    bool has = false;  // a value is stored (home slots only)
    uint8_t q = 0;     // QualityCode of the quality
    decode::Value v;
    std::string tag;
    std::unique_ptr<std::string> otherQ;  // the text of a quality of no code
  };

  // Layout (meta, slots' tags and homes, index) changes only under mu_ held for
  // writing; the values, status and system values also change under mu_ held for
  // reading with mu taken, and are read under either mu_ held for writing or mu.
  struct Entry {
    mutable std::mutex mu;
    live::Machine meta;  // Tags is kept empty: slots hold the table
    live::Status status;
    std::vector<Slot> slots;         // table order
    std::vector<std::string> units;  // the distinct units of the slots: a few
    // Tag id -> home slot, ascending id: a flat table, as a million tags would take a
    // hash node each.
    std::vector<std::pair<int64_t, uint32_t>> index;
    std::array<live::Value, 4> sys;  // slots 1..4
    std::array<bool, 4> sysHas{};
    // The subscribers that select the machine whole, and those whose tag set holds a
    // tag of this table and that are not among them (the status goes to both). These
    // and the slots' fans (which leave the first ones out too) are valid while
    // fanVersion equals subsVersion_, and are rebuilt by the next update otherwise.
    std::vector<Subscriber*> whole;
    std::vector<Subscriber*> statusSubs;
    std::vector<Fan> fans;  // by slot, in table order
    uint64_t fanVersion = 0;
    // Scratch of Update, reused so that a cycle allocates nothing.
    live::Value valueBuf;  // a changed value as its subscribers are offered it
    std::vector<Watcher*> watchBuf;
    std::vector<Subscriber*> wakeBuf;
  };

  template <class V>
  void update(int64_t machineID, std::span<const V> values, const live::Status& status);
  int64_t nowMs() const;
  // The slot's value as stored into out (fields reused), and the same aged: a good value
  // older than three scan periods reads as stale.
  static void valueOf(const Entry& e, const Slot& s, live::Value& out);
  live::Value aged(const Entry& e, const Slot& s, int64_t now) const;
  // The machine whose system values hold id, or null.
  const Entry* sysEntry(int64_t id) const;
  // With the entry of sysEntry (id) locked, or mu_ held for writing.
  std::optional<live::Value> sysLocked(int64_t id) const;
  void snapshotLocked(const detail::CompiledFilter& f, live::Snapshot& out) const;
  void updateSys(Entry& e, std::vector<Subscriber*>& wakes);
  void refreshFans(Entry& e);
  void broadcastSys(const live::Value& v, std::vector<Subscriber*>& wakes);
  static void flushWakes(std::vector<Subscriber*>& wakes);
  void index(Subscriber* s);
  void unindex(Subscriber* s);
  void unregisterSub(Subscriber* s);
  void unregisterWatcher(Watcher* w);
  void unmapTags(const Entry& e);

  const core::Clock& clock_;
  const core::Duration minInterval_;

  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, Entry> machines_;
  std::vector<Entry*> byName_;                 // registered machines sorted by name, byte-wise
  std::unordered_map<int64_t, int64_t> tags_;  // tag id -> machine id
  std::map<int64_t, live::Value> sys_;         // server-wide values, by id
  size_t tagCount_ = 0;

  // Subscribers and their indexes (each subscriber appears once per list).
  std::unordered_set<Subscriber*> subs_;
  std::vector<Subscriber*> allSubs_;
  std::unordered_map<std::string, std::vector<Subscriber*>> nameSubs_;
  std::unordered_map<int64_t, std::vector<Subscriber*>> lineSubs_;
  std::unordered_map<int64_t, std::vector<Subscriber*>> tagSubs_;
  uint64_t subsVersion_ = 1;  // bumped when any subscriber's selection changes; a
                              // subscriber's keys listed in fans live until then

  std::unordered_map<int64_t, std::vector<Watcher*>> tagWatchers_;
};

// What a server that exposes values reads of the cache (the IEC 104 outstation, the OPC UA
// server): the cache itself in production, a table in tests.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::optional<live::Value> Latest(int64_t tagID) const = 0;
  virtual live::Snapshot Snapshot(const Filter& filter) const = 0;
};

// The cache as a Reader; the cache must outlive it.
class CacheReader final : public Reader {
 public:
  explicit CacheReader(const Cache& c) : c_(c) {}
  std::optional<live::Value> Latest(int64_t id) const override { return c_.Latest(id); }
  live::Snapshot Snapshot(const Filter& f) const override { return c_.Snapshot(f); }

 private:
  const Cache& c_;
};

}  // namespace kel::live
