// Time behind an interface wherever behaviour depends on it, so tests drive time
// (ManualClock) instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/core/context.hpp"

namespace kel::core {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (UTC instants).
  virtual WallTime Now() const = 0;
  // Monotonic time for measuring intervals.
  virtual SteadyTime Steady() const = 0;
  // Waits d; false when ctx ended first. A d of zero or less returns at once.
  virtual bool Sleep(const Context& ctx, Duration d) const = 0;
};

// The real clock; stateless, shared by everyone.
const Clock& RealClock();

// A clock that moves only when told. Sleepers wake when Advance passes their time or
// their context ends.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1767225600)));  // 2026-01-01

  WallTime Now() const override;
  SteadyTime Steady() const override;
  bool Sleep(const Context& ctx, Duration d) const override;

  void Advance(Duration d);
  // Waits (in real time, up to timeout) until at least n callers are inside Sleep with
  // their wake-up time still ahead; false on time-out. Lets a test advance time only
  // once a task is waiting again.
  bool WaitForSleepers(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  size_t Sleepers() const;
  // Waits (in real time, up to timeout) until a caller inside Sleep wakes within d from now:
  // a task that read the time before an Advance and sleeps from after it is caught.
  bool WaitForWakeupWithin(Duration d,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Duration offset_{0};
  WallTime start_;
  // Wake-up offsets of the callers inside Sleep.
  mutable std::multiset<Duration> wakeups_;
  size_t pendingLocked() const;
};

}  // namespace kel::core
