#include "internal/core/clock.hpp"

#include <atomic>

namespace kel::core {
namespace {

class Real final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) const override {
    if (d <= Duration::zero()) return !ctx.Done();
    return !ctx.WaitFor(d);
  }
};

// Fixed steady origin so Steady() of a manual clock is a plain offset.
const SteadyTime kSteadyOrigin = SteadyTime(std::chrono::hours(24));

}  // namespace

const Clock& RealClock() {
  static const Real r;
  return r;
}

ManualClock::ManualClock(WallTime start) : start_(start) {}

WallTime ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return start_ + std::chrono::duration_cast<WallTime::duration>(offset_);
}

SteadyTime ManualClock::Steady() const {
  std::lock_guard lk(mu_);
  return kSteadyOrigin + offset_;
}

bool ManualClock::Sleep(const Context& ctx, Duration d) const {
  if (d <= Duration::zero()) return !ctx.Done();
  // The callback only sets a flag: asking ctx.Done() under mu_ could cancel a context
  // whose deadline passed and run this callback on this thread, which takes mu_ again.
  std::atomic<bool> ended{false};
  auto reg = ctx.OnDone([this, &ended] {
    ended.store(true);
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  const Duration until = offset_ + d;
  auto it = wakeups_.insert(until);
  cv_.notify_all();
  cv_.wait(lk, [&] { return offset_ >= until || ended.load(); });
  wakeups_.erase(it);
  cv_.notify_all();
  return offset_ >= until;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  offset_ += d;
  cv_.notify_all();
}

bool ManualClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pendingLocked() >= n; });
}

bool ManualClock::WaitForWakeupWithin(Duration d, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    auto it = wakeups_.upper_bound(offset_);
    return it != wakeups_.end() && *it <= offset_ + d;
  });
}

size_t ManualClock::pendingLocked() const {
  return static_cast<size_t>(std::distance(wakeups_.upper_bound(offset_), wakeups_.end()));
}

size_t ManualClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return pendingLocked();
}

}  // namespace kel::core
