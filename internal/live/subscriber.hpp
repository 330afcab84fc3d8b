// A live subscriber: one consumer of the live feed (a live-channel connection). The
// cache offers it every matching change; it keeps only the newest pending message per
// key and hands messages out no faster than once per MinInterval per key, so a slow
// consumer never holds a writer up and loses only intermediate values.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/live/live.hpp"

namespace kel::live {
namespace detail {

// One key of a subscriber (a machine's status or a tag).
struct SubKey {
  Message msg;          // the newest undelivered message, while pending
  uint64_t cohort = 0;  // the hand-out that last delivered or marked the key; 0: never
  bool pending = false;
};

}  // namespace detail

// Threads: the cache's writers offer; one task calls SetFilter or Replace; one pump
// task calls Next. Destruction closes it; it must not outlive its cache, and nobody may
// be inside Next when it is destroyed.
class Subscriber {
 public:
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Unregisters: no new messages arrive; pending ones stay. Idempotent.
  void Close();
  // Selects f and queues the matching snapshot, handed out whole by the next Next.
  void SetFilter(const Filter& f);
  // Selects f and returns the matching snapshot to the caller instead of queuing it.
  live::Snapshot Replace(const Filter& f);
  // Blocks until messages are due (a non-empty batch: statuses by machine id, then
  // values by tag id) or ctx ends (its error).
  Result<std::vector<Message>> Next(const core::Context& ctx);

 private:
  friend class Cache;

  struct Key {
    bool status;
    int64_t id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return std::hash<int64_t>{}(k.id) ^ (k.status ? 0x9e3779b97f4a7c15ULL : 0);
    }
  };
  // The keys handed out (or marked by a snapshot) at one instant: they all become due
  // again together, so pacing needs no scan of keys that are not due.
  struct Cohort {
    uint64_t id;
    core::SteadyTime at;
    std::vector<detail::SubKey*> pending;
  };

  explicit Subscriber(Cache& c) : c_(c) {}

  // Called by the cache's writers with the cache locked (or a machine of it locked);
  // true when the consumer must be woken (the cache posts notify_ once the whole change
  // is in). Offers of different machines may come at once.
  bool offer(const Value& v);
  bool offer(const Status& s);
  bool offer(detail::SubKey& k, const Value& v);
  // The state of a key, made when missing; stays valid until the next SetFilter,
  // Replace or Close (each of which the cache's fan lists observe).
  detail::SubKey& key(Key k);

  detail::SubKey& keyLocked(Key k) { return keys_.try_emplace(k).first->second; }
  Cohort* cohortLocked(uint64_t id);
  void pendLocked(detail::SubKey& k, bool& post);
  bool wakeLocked();
  std::pair<std::vector<Message>, core::Duration> take();
  // Under the cache's write lock: install f and build its snapshot.
  void selectLocked(const Filter& f, live::Snapshot& snap);
  // Under both locks: drop what is pending and forget keys whose pacing has run out.
  void resetLocked(core::SteadyTime now);
  void markLocked(const live::Snapshot& snap, bool statuses, core::SteadyTime now);

  Cache& c_;
  Signal notify_;

  // Guarded by the cache's lock.
  detail::CompiledFilter filter_;
  bool registered_ = false;

  // Guarded by mu_ (taken after the cache's lock, never before it).
  std::mutex mu_;
  std::vector<Message> ready_;  // a snapshot to hand out whole
  std::unordered_map<Key, detail::SubKey, KeyHash> keys_;
  std::vector<detail::SubKey*> due_;  // pending keys due whenever asked
  std::deque<Cohort> cohorts_;        // oldest first; ids consecutive
  uint64_t nextCohort_ = 1;
  size_t pendingCount_ = 0;
  std::vector<std::vector<detail::SubKey*>> spare_;  // emptied cohort lists for reuse
  // An offer wakes the consumer only when it makes a message due before this instant:
  // the end of the consumer's present wait (max when it waits without a time limit),
  // or min once a wake is posted or a batch handed out, since the consumer's next take
  // sees everything pending anyway. So a stream of offers costs one wake-up per
  // delivery at most.
  core::SteadyTime wakeBefore_ = core::SteadyTime::max();
};

}  // namespace kel::live
