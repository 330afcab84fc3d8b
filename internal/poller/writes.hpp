// The write queue of one runner: requests with their reply slot and state, and the
// refusals that callers receive.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/poller/poller.hpp"
#include "internal/poller/wait.hpp"

namespace kel::poller::detail {

// Request states; only the first change away from kQueued wins.
inline constexpr uint32_t kQueued = 0;
inline constexpr uint32_t kTaken = 1;
inline constexpr uint32_t kAbandoned = 2;

struct writeReq {
  WriteJob job;
  core::SteadyTime queued{};
  std::atomic<uint32_t> state{kQueued};

  // Room for one answer: the runner never waits when answering, even after the caller
  // left. A second answer is dropped.
  void answer(WriteResult r);
  std::optional<WriteResult> take();
  Event replied;

  // From kQueued to to; false when another change came first.
  bool move(uint32_t to) {
    uint32_t from = kQueued;
    return state.compare_exchange_strong(from, to);
  }

 private:
  std::mutex mu_;
  std::optional<WriteResult> reply_;
};

// First in, first out, at most Poller::kQueueSize requests. Shared by a runner and a
// replacement that takes its queued writes over.
class writeQueue {
 public:
  bool tryPush(std::shared_ptr<writeReq> r);
  std::shared_ptr<writeReq> tryPop();
  bool empty() const;
  size_t size() const;

  Event pushed;  // a request was added
  Event freed;   // a place became free

 private:
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<writeReq>> items_;
};

// The refusals, as core::Error values.
kel::Err notPolled();
kel::Err machineOffline();
kel::Err stoppedPolling();
kel::Err queueFull();
kel::Err notSentCancelled(const kel::Err& reason);
kel::Err notSentSettingsChanged();
kel::Err outcomeUnknown();
kel::Err writesDisabled();
kel::Err driverFault();
// A driver's failure of a write as the caller sees it: a time-out after the request
// left for the device becomes WRITE_OUTCOME_UNKNOWN (wrapping it), all else unchanged.
kel::Err afterWrite(kel::Err err);

}  // namespace kel::poller::detail
