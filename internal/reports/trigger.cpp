// Tag-triggered reports: the watcher reads each trigger tag once a second and makes a
// report covering the time since the definition's previous run when its tag fires.
#include <cmath>

#include "internal/core/timefmt.hpp"
#include "internal/reports/runner.hpp"
#include "internal/store/errors.hpp"

namespace kel::reports {

// Any other value of When means a change. NaN equals nothing, itself included, so two NaN in a row
// are ruled out by hand, or a tag stuck at NaN would fire at each check.
bool fired(const TagTrigger& t, double prev, double cur) {
  if (t.When == "rising") return prev == 0 && cur != 0;
  if (t.When == "falling") return (prev != 0 || std::isnan(prev)) && cur == 0;
  return cur != prev && !(std::isnan(cur) && std::isnan(prev));
}

void Runner::checkTriggers(const core::Context& ctx, const std::vector<Report>& defs) {
  if (!Latest) return;
  std::vector<const Report*> toMake;
  {
    std::lock_guard lk(trig_.mu);
    for (const Report& r : defs) {
      if (!r.Enabled || !r.Trigger) {
        // Forgetting the value makes the first reading after the report is enabled again a mere
        // starting point, not a change.
        trig_.last.erase(r.ID);
        continue;
      }
      auto v = Latest(r.Trigger->TagID);
      if (!v) continue;
      auto n = decode::NumberOf(*v);
      if (!n) continue;
      auto it = trig_.last.find(r.ID);
      const bool had = it != trig_.last.end();
      const double prev = had ? it->second : 0;
      // Stored even while a report is busy, so a change during that time is used up and not made
      // good later.
      trig_.last[r.ID] = *n;
      if (had && fired(*r.Trigger, prev, *n) && !trig_.busy[r.ID]) {
        trig_.busy[r.ID] = true;
        toMake.push_back(&r);
      }
    }
  }
  for (const Report* p : toMake) {
    // The report is copied because the task may outlive the list that p points into.
    auto task = [this, ctx, r = *p] {
      if (kel::Err e = Triggered(ctx, clockNow(), r))
        Log.Error("triggered report failed", {{"report", r.Name}, {"err", e}});
      std::lock_guard lk(trig_.mu);
      trig_.busy[r.ID] = false;
    };
    if (spawn) {
      spawn(std::move(task));
    } else {
      {
        // Counted before the thread starts, so the wait in watchTriggers cannot see zero while a
        // task is about to run.
        std::lock_guard lk(tasksMu_);
        ++running_;
      }
      std::thread([this, task = std::move(task)] {
        task();
        std::lock_guard lk(tasksMu_);
        --running_;
        tasksDone_.notify_all();
      }).detach();
    }
  }
}

kel::Err Runner::Triggered(const core::Context& ctx, WallTime at, const Report& r) {
  std::optional<WallTime> last;
  kel::Err e = DB->QueryRow(ctx,
                            "SELECT GREATEST((SELECT max(period_end) FROM report_runs WHERE "
                            "report_id = $1),\n"
                            "(SELECT runs_cleared_at FROM reports WHERE id = $1))",
                            {r.ID})
                   .Scan(last);
  if (e && !kel::Is(e, store::NoRows())) return e;
  const int64_t hours = r.Trigger && r.Trigger->MaxHours > 0 ? r.Trigger->MaxHours : 24;
  // With MaxHours 8 and at 14:00 the period starts at 06:00, or at 10:00 if the last one ended
  // then. If that leaves no time at all, the last minute is taken.
  WallTime from = at - std::chrono::hours(hours);
  if (last && *last > from) from = *last;
  if (!(from < at)) from = at - std::chrono::minutes(1);
  const std::vector<ShiftDef> shifts = Shifts ? Shifts(ctx) : std::vector<ShiftDef>{};
  auto [run, err] = GenerateRange(ctx, from, at, r, shifts);
  return err;
}

void Runner::watchTriggers(const core::Context& ctx) {
  const core::Clock& clock = now ? *now : core::RealClock();
  std::vector<Report> defs;
  std::optional<core::SteadyTime> loaded;
  while (clock.Sleep(ctx, std::chrono::seconds(1))) {
    if (!Latest) continue;
    const core::SteadyTime t = clock.Steady();
    // If loading fails, the old list stays in use and loaded is not moved on, so the next round
    // tries again a second later.
    if (!loaded || t - *loaded > std::chrono::seconds(10)) {
      auto list = List(ctx, *DB);
      if (list) {
        defs = std::move(*list);
        loaded = t;
      }
    }
    checkTriggers(ctx, defs);
  }
  // The report tasks end with the context too; wait for them before the runner goes.
  std::unique_lock lk(tasksMu_);
  tasksDone_.wait(lk, [this] { return running_ == 0; });
}

}  // namespace kel::reports
