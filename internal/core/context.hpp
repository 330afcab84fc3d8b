// Context carries cancellation (a tree: cancelling a parent cancels its children), a
// deadline and request values. Every blocking call takes `const Context&` first.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/core/err.hpp"

namespace kel::core {

namespace detail {
struct CancelState;
struct ContextNode;
// Deadlines waiting to fire, for tests.
size_t PendingDeadlines();
}  // namespace detail

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The error of a context cancelled by its cancel function or a parent's.
const kel::Err& Canceled();
// The error of a context whose deadline has passed.
const kel::Err& DeadlineExceeded();

// Undoes an OnDone registration when destroyed (or on Reset).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& o) noexcept { *this = std::move(o); }
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Reset(); }
  // Unregisters; after it returns the callback is not running and will not run.
  void Reset();

 private:
  friend class Context;
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context() = default;
  static Context Background() { return {}; }

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;
  // Canceled(), DeadlineExceeded(), or no error while the context is live.
  kel::Err Err() const;
  // The earliest deadline of this context and its parents.
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context is done or d has elapsed; true when it is done.
  bool WaitFor(Duration d) const;
  // Blocks until the context is done or the steady time t is reached; true when done.
  bool WaitUntil(SteadyTime t) const;
  // Blocks until the context is done. Never returns for the background context.
  void Wait() const;

  // Calls fn once when the context becomes done, on the thread that cancels it (keep
  // fn short and non-blocking); at once on this thread when it is done already.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // The value stored under key by WithValue here or in a parent; null when none.
  const std::any* Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, SteadyTime);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend Context WithValue(const Context&, const void*, std::any);
  friend Context WithoutCancel(const Context&);

  std::shared_ptr<const detail::ContextNode> node_;
  std::shared_ptr<detail::CancelState> cancel_;  // null: cannot be cancelled
};

using CancelFunc = std::function<void()>;

// A child that is cancelled by cancel() or with its parent. Call cancel when done
// with the child to release its place in the parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A child that carries value under key (compare keys by address: use the address of
// a file-local object).
Context WithValue(const Context& parent, const void* key, std::any value);
// Keeps the parent's values and drops its cancellation and deadline.
Context WithoutCancel(const Context& parent);

}  // namespace kel::core
