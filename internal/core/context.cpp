#include "internal/core/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kel::core {

// Never destroyed: destructors that run at exit (a static owner of a server) still cancel.
const kel::Err& Canceled() {
  static const kel::Err* e = new kel::Err(kel::Err::New("context canceled"));
  return *e;
}

const kel::Err& DeadlineExceeded() {
  static const kel::Err* e = new kel::Err(kel::Err::New("context deadline exceeded"));
  return *e;
}

namespace detail {

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;
  std::any value;
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  kel::Err err;  // set once, under mu
  std::optional<SteadyTime> deadline;
  std::vector<std::weak_ptr<CancelState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  // Callbacks being run by Cancel, so Reset can wait for a running one to finish.
  uint64_t running = 0;
  std::thread::id runner;

  bool done() {
    std::lock_guard lk(mu);
    return doneLocked();
  }
  bool doneLocked() const { return static_cast<bool>(err); }

  void Cancel(const kel::Err& why) {
    std::vector<std::weak_ptr<CancelState>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
      kids.swap(children);
      cbs.swap(callbacks);
      runner = std::this_thread::get_id();
      running = cbs.size();
      cv.notify_all();
    }
    for (auto& w : kids)
      if (auto k = w.lock()) k->Cancel(why);
    for (auto& [id, fn] : cbs) {
      fn();
      std::lock_guard lk(mu);
      --running;
      if (running == 0) cv.notify_all();
    }
  }

  // A deadline that passed but whose timer has not fired yet still counts.
  void checkDeadline() {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) Cancel(DeadlineExceeded());
  }
};

namespace {

// One process-wide thread fires the deadlines, so that OnDone callbacks (which cancel
// socket operations) run on time even when nobody is waiting on the context.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: contexts may outlive static destruction at exit.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  // Wakes the thread only for a deadline before the time it sleeps until: it looks at
  // the queue again then anyway. Most deadlines end cancelled long before they pass, so
  // this spares a thread wake-up per request.
  void Add(SteadyTime when, std::weak_ptr<CancelState> s) {
    std::lock_guard lk(mu_);
    const CancelState* key = s.lock().get();
    queue_.emplace(when, entry{std::move(s), key});
    if (when < sleepsUntil_) {
      sleepsUntil_ = when;
      cv_.notify_one();
    }
  }

  size_t Pending() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

  // A context cancelled before its deadline leaves the queue at once: its weak reference
  // would keep the state's memory until the deadline (a minute for a long timeout).
  void Remove(SteadyTime when, const CancelState* s) {
    std::lock_guard lk(mu_);
    auto [from, to] = queue_.equal_range(when);
    for (auto it = from; it != to; ++it)
      if (it->second.key == s) {
        queue_.erase(it);
        return;
      }
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        sleepsUntil_ = SteadyTime::max();
        cv_.wait(lk);
        continue;
      }
      auto when = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        sleepsUntil_ = when;
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = queue_.begin()->second.state.lock();
      queue_.erase(queue_.begin());
      if (!s) continue;
      lk.unlock();
      s->Cancel(DeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  struct entry {
    std::weak_ptr<CancelState> state;
    const CancelState* key;  // identifies the entry; never dereferenced
  };
  std::multimap<SteadyTime, entry> queue_;
  // When the thread next looks at the queue by itself; a time past means it is running.
  SteadyTime sleepsUntil_ = SteadyTime::min();
};

}  // namespace

size_t PendingDeadlines() { return DeadlineTimer::Get().Pending(); }
}  // namespace detail

using detail::CancelState;

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void DoneRegistration::Reset() {
  auto s = state_.lock();
  state_.reset();
  if (!s || id_ == 0) return;
  std::unique_lock lk(s->mu);
  if (s->callbacks.erase(id_) == 0 && s->err && s->runner != std::this_thread::get_id()) {
    // The callback may be running on the cancelling thread: wait so the caller can free
    // what it uses.
    s->cv.wait(lk, [&] { return s->running == 0; });
  }
  id_ = 0;
}

bool Context::Done() const {
  if (!cancel_) return false;
  cancel_->checkDeadline();
  return cancel_->done();
}

kel::Err Context::Err() const {
  if (!cancel_) return {};
  cancel_->checkDeadline();
  std::lock_guard lk(cancel_->mu);
  return cancel_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  return cancel_ ? cancel_->deadline : std::nullopt;
}

bool Context::WaitUntil(SteadyTime t) const {
  if (!cancel_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  auto& s = *cancel_;
  SteadyTime until = t;
  if (s.deadline && *s.deadline < until) until = *s.deadline;
  {
    std::unique_lock lk(s.mu);
    if (s.cv.wait_until(lk, until, [&] { return s.doneLocked(); })) return true;
  }
  s.checkDeadline();
  return s.done();
}

bool Context::WaitFor(Duration d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

void Context::Wait() const {
  if (!cancel_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  auto& s = *cancel_;
  for (;;) {
    if (s.deadline) {
      if (WaitUntil(*s.deadline)) return;
      continue;
    }
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.doneLocked(); });
    return;
  }
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  DoneRegistration reg;
  if (!cancel_) return reg;
  cancel_->checkDeadline();
  {
    std::lock_guard lk(cancel_->mu);
    if (!cancel_->err) {
      reg.id_ = cancel_->nextID++;
      cancel_->callbacks.emplace(reg.id_, std::move(fn));
      reg.state_ = cancel_;
      return reg;
    }
  }
  fn();
  return reg;
}

const std::any* Context::Value(const void* key) const {
  for (const detail::ContextNode* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

namespace {

std::pair<Context, CancelFunc> makeChild(const Context& parent, std::optional<SteadyTime> own,
                                         std::shared_ptr<CancelState>& parentState,
                                         std::shared_ptr<CancelState>& childState) {
  (void)parent;
  childState = std::make_shared<CancelState>();
  std::optional<SteadyTime> dl = own;
  if (parentState && parentState->deadline && (!dl || *parentState->deadline < *dl))
    dl = parentState->deadline;
  childState->deadline = dl;
  if (parentState) {
    std::unique_lock lk(parentState->mu);
    if (parentState->err) {
      auto why = parentState->err;
      lk.unlock();
      childState->Cancel(why);
    } else {
      std::erase_if(parentState->children, [](const auto& w) { return w.expired(); });
      parentState->children.push_back(childState);
    }
  }
  std::optional<SteadyTime> timed;
  if (own && (!parentState || !parentState->deadline || *own < *parentState->deadline)) {
    detail::DeadlineTimer::Get().Add(*own, childState);
    timed = own;
  }
  std::weak_ptr<CancelState> weak = childState;
  return {Context(), [weak, timed] {
            if (auto s = weak.lock()) {
              s->Cancel(Canceled());
              if (timed) detail::DeadlineTimer::Get().Remove(*timed, s.get());
            }
          }};
}

}  // namespace

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto parentState = parent.cancel_;
  std::shared_ptr<CancelState> state;
  auto [ctx, cancel] = makeChild(parent, deadline, parentState, state);
  ctx.node_ = parent.node_;
  ctx.cancel_ = std::move(state);
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto parentState = parent.cancel_;
  std::shared_ptr<CancelState> state;
  auto [ctx, cancel] = makeChild(parent, std::nullopt, parentState, state);
  ctx.node_ = parent.node_;
  ctx.cancel_ = std::move(state);
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto n = std::make_shared<detail::ContextNode>();
  n->parent = parent.node_;
  n->key = key;
  n->value = std::move(value);
  Context c;
  c.node_ = std::move(n);
  c.cancel_ = parent.cancel_;
  return c;
}

Context WithoutCancel(const Context& parent) {
  Context c;
  c.node_ = parent.node_;
  return c;
}

}  // namespace kel::core
