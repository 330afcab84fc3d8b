// Waiting for the first of several things (a queue that gained an item, a signal, the
// end of a task, a timer, a context) through a core::Clock, so that tests drive every
// timer of the poller with a ManualClock. A Waiter sleeps on a private context that
// any Event it watches ends when it fires.
#pragma once

#include <array>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"

namespace kel::poller::detail {

class Waiter;

// Something that can happen. Notify wakes every Waiter watching it at that moment; an
// event keeps no state, so waiters check their condition after they start watching.
// Any thread.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Notify();

 private:
  friend class Waiter;
  std::mutex mu_;
  std::vector<Waiter*> waiters_;
};

// One wait, on one thread: watch the events, check the conditions, then Wait.
class Waiter {
 public:
  static constexpr size_t kMaxEvents = 4;

  // Watches events (at most kMaxEvents) from now on; parent's end also wakes the wait.
  Waiter(const core::Context& parent, std::initializer_list<Event*> events);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Sleeps until a watched event fired (since construction), parent ended, or clock
  // reached until (none: no time limit). Returns at once when one of them happened.
  void Wait(const core::Clock& clock, std::optional<core::SteadyTime> until);

 private:
  friend class Event;

  core::Context ctx_;
  core::CancelFunc cancel_;
  std::array<Event*, kMaxEvents> events_{};
  size_t n_ = 0;
};

}  // namespace kel::poller::detail
