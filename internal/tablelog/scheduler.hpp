// One task that runs the timers of every writer whose work is timers alone, so that
// hundreds of interval tables do not wake hundreds of threads at every tick. Each
// writer keeps its own state and restarts on its own after a fault, as a writer with a
// thread of its own does.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"
#include "internal/live/live.hpp"

namespace kel::tablelog {

class writer;

// Ticks that fall due this close after a pass's time are taken in that pass, so that
// writers started a moment apart share a wake-up. Well under half the shortest table
// interval (100 ms): a column's own interval allows that much early.
inline constexpr core::Duration kTickSlack = std::chrono::milliseconds(5);

// add and remove are called from any thread (the writers' start and stop); run by the
// one task. A writer's handlers run under the scheduler's lock, one writer at a time,
// so everything of a writer but its pause flag is still used by one task alone.
class scheduler {
 public:
  explicit scheduler(const core::Clock& clock = core::RealClock());
  scheduler(const scheduler&) = delete;
  scheduler& operator=(const scheduler&) = delete;

  // Runs the writers' due timers until ctx ends. Writers stay registered.
  void run(const core::Context& ctx);
  // w runs until ctx ends or remove; its run begins at the next pass.
  void add(writer& w, const core::Context& ctx);
  // Once it returns, no handler of w runs and none will.
  void remove(writer& w);
  size_t size() const;
  // How often the task has begun to wait: a count past a moment says every writer
  // added before it has begun and every timer then due was handled (tests follow it).
  int64_t waits() const { return waits_.load(); }

 private:
  struct entry {
    writer* w;
    core::Context ctx;
    bool running = false;          // begun since the last fault
    core::SteadyTime restartAt{};  // when not running
    core::Duration pause{std::chrono::seconds(1)};
  };

  // One pass over every writer at now; gives the earliest next time, if any.
  std::optional<core::SteadyTime> passLocked(core::SteadyTime now);

  const core::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<entry> entries_;
  live::Signal wake_;
  std::atomic<int64_t> waits_{0};
};

}  // namespace kel::tablelog
