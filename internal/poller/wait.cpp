#include "internal/poller/wait.hpp"

#include <algorithm>

namespace kel::poller::detail {

void Event::Notify() {
  std::lock_guard lk(mu_);
  // Cancelling only ends the waiter's private context; it never calls back into us.
  for (Waiter* w : waiters_) w->cancel_();
}

Waiter::Waiter(const core::Context& parent, std::initializer_list<Event*> events) {
  auto [ctx, cancel] = core::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  for (Event* e : events) {
    if (!e || n_ == kMaxEvents) continue;
    events_[n_++] = e;
    std::lock_guard lk(e->mu_);
    e->waiters_.push_back(this);
  }
}

Waiter::~Waiter() {
  // After this no Notify can reach the waiter: it calls cancel_ under the event's lock.
  for (size_t i = 0; i < n_; ++i) {
    Event* e = events_[i];
    std::lock_guard lk(e->mu_);
    auto it = std::find(e->waiters_.begin(), e->waiters_.end(), this);
    if (it != e->waiters_.end()) e->waiters_.erase(it);
  }
  cancel_();
}

void Waiter::Wait(const core::Clock& clock, std::optional<core::SteadyTime> until) {
  if (ctx_.Done()) return;
  if (!until) {
    ctx_.Wait();
    return;
  }
  clock.Sleep(ctx_, *until - clock.Steady());
}

}  // namespace kel::poller::detail
