// The shared timer task of the timer-only writers.
#include "internal/tablelog/scheduler.hpp"

#include <algorithm>

#include "internal/core/supervise.hpp"
#include "internal/tablelog/historian.hpp"

namespace kel::tablelog {

// One task begins the writers and runs their timers in passes under mu_, then sleeps until the
// earliest time a pass returned, or until posted if there is none. add and remove change the list
// under the same lock and post wake_, so that a sleeping task sees the change.
scheduler::scheduler(const core::Clock& clock) : clock_(clock) {}

void scheduler::add(writer& w, const core::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    entries_.push_back(entry{&w, ctx});
    entries_.back().restartAt = clock_.Steady();
  }
  wake_.Post();
}

void scheduler::remove(writer& w) {
  {
    std::lock_guard lk(mu_);
    // A pass holds mu_ throughout, so this waits for a running handler to end; called from a
    // handler, it would deadlock on the non-recursive mutex.
    std::erase_if(entries_, [&](const entry& e) { return e.w == &w; });
  }
  wake_.Post();
}

size_t scheduler::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void scheduler::run(const core::Context& ctx) {
  while (!ctx.Done()) {
    std::optional<core::SteadyTime> next;
    const core::SteadyTime now = clock_.Steady();
    {
      std::lock_guard lk(mu_);
      next = passLocked(now);
    }
    waits_.fetch_add(1);
    // From the clock's time after the pass, so that the pass's own time is not slept again.
    if (next)
      wake_.WaitFor(ctx, clock_, *next - clock_.Steady());
    else
      wake_.Wait(ctx);
  }
}

std::optional<core::SteadyTime> scheduler::passLocked(core::SteadyTime now) {
  std::erase_if(entries_, [](const entry& e) { return e.ctx.Done(); });
  // With now at 1000 ms, an interval tick at 1004 is taken and handed 1004; one at 990 is handed
  // 1000.
  const core::SteadyTime soon = now + kTickSlack;
  std::optional<core::SteadyTime> next;
  auto earliest = [&](core::SteadyTime t) {
    if (!next || t < *next) next = t;
  };
  for (entry& e : entries_) {
    writer& w = *e.w;
    try {
      if (!e.running) {
        // Also holds for a writer added between run's clock read and its lock: it begins one pass
        // later.
        if (e.restartAt > now) {
          earliest(e.restartAt);
          continue;
        }
        w.begin(now);
        e.running = true;
      }
      // As a writer's own loop: one tick at a time, every due one before the next wait.
      for (int guard = 0; guard < 16; ++guard) {
        if (w.heartbeatT_.due(now))
          w.onHeartbeat(now);
        else if (w.intervalT_.due(soon))
          w.onInterval(std::max(now, w.intervalT_.next));
        else
          break;
      }
      // If 16 ticks left more due, this time is already past and run asks for no real wait.
      if (w.intervalT_.on) earliest(w.intervalT_.next);
      if (w.heartbeatT_.on) earliest(w.heartbeatT_.next);
    } catch (...) {
      core::RecordPanic(core::Context(), w.log, "table writer " + w.name(),
                        core::PanicText(std::current_exception()));
      e.running = false;
      // Successive faults wait 1, 2, 4, 8, 16, then 30 seconds.
      e.restartAt = now + e.pause;
      e.pause = std::min<core::Duration>(e.pause * 2, std::chrono::seconds(30));
      earliest(e.restartAt);
    }
  }
  return next;
}

}  // namespace kel::tablelog
