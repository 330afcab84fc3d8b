#include "internal/services/events.hpp"

#include <algorithm>
#include <vector>

#include "internal/core/json.hpp"
#include "internal/core/supervise.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::services {

void WriteJSON(core::JsonWriter& w, const Event& e) {
  w.BeginObject()
      .Field("ts", core::FormatTime(e.ts))
      .Field("kind", e.kind)
      .Field("subject", e.subject)
      .Field("event", e.event);
  if (!e.detail.empty()) w.Field("detail", e.detail);
  if (!e.username.empty()) w.Field("username", e.username);
  w.EndObject();
}

Recorder::Recorder(EventSink& sink, core::Logger log, RecorderOptions opt)
    : sink_(sink),
      log_(std::move(log)),
      clock_(opt.clock ? *opt.clock : core::RealClock()),
      opt_([&] {
        opt.queueLimit = std::max<size_t>(opt.queueLimit, 1);
        opt.batchLimit = std::max<size_t>(opt.batchLimit, 1);
        if (opt.flushEvery <= core::Duration::zero()) opt.flushEvery = std::chrono::seconds(5);
        return opt;
      }()) {}

void Recorder::Record(Event e) {
  // A given time (such as when a server was last seen) is kept.
  if (e.ts == core::WallTime{}) e.ts = clock_.Now();
  core::CancelFunc wake;
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= opt_.queueLimit) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back({nextSeq_++, std::move(e)});
    // Any number of events between two flushes make one wake.
    if (!wake_) {
      wake_ = true;
      wake = std::move(wakeWaiter_);
      wakeWaiter_ = nullptr;
    }
  }
  if (wake) wake();
}

Err Recorder::Flush(const core::Context& ctx) { return flush(ctx, false); }

Err Recorder::flush(const core::Context& ctx, bool detach) {
  std::lock_guard writer(flushMu_);
  warnDrops();
  std::vector<Event> batch;
  for (;;) {
    uint64_t last = 0;
    batch.clear();
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) return {};
      if (ctx.Done()) return ctx.Err();
      const size_t n = std::min(queue_.size(), opt_.batchLimit);
      for (size_t i = 0; i < n; ++i) batch.push_back(queue_[i].ev);
      last = queue_[n - 1].seq;
    }
    Err err;
    try {
      if (detach) {
        auto [wctx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), opt_.writeTimeout);
        err = sink_.Insert(wctx, batch);
        cancel();
      } else {
        err = sink_.Insert(ctx, batch);
      }
    } catch (...) {
      err = Err::Newf("store system events: {}", core::PanicText(std::current_exception()));
    }
    if (err) {
      // The batch stays at the head of the queue and is tried first next time.
      if (!ctx.Done() || detach) log_.Debug("system event not written yet", {{"err", err}});
      warnDrops();
      return err;
    }
    std::lock_guard lk(mu_);
    // By sequence, not by count: a full queue may have dropped some of the batch while
    // it was being written, and the events behind it are not written yet.
    while (!queue_.empty() && queue_.front().seq <= last) queue_.pop_front();
  }
}

void Recorder::Run(const core::Context& ctx) {
  core::SteadyTime nextTick = clock_.Steady() + opt_.flushEvery;
  while (!ctx.Done()) {
    auto [waitCtx, cancelWait] = core::WithCancel(ctx);
    bool flush = false;
    {
      std::lock_guard lk(mu_);
      flush = wake_;
      wake_ = false;
      if (!flush) wakeWaiter_ = cancelWait;
    }
    if (!flush) {
      const bool ticked = clock_.Sleep(waitCtx, nextTick - clock_.Steady());
      {
        std::lock_guard lk(mu_);
        wakeWaiter_ = nullptr;
        flush = wake_ || ticked;
        wake_ = false;
      }
    }
    cancelWait();
    if (ctx.Done()) return;
    const core::SteadyTime now = clock_.Steady();
    while (nextTick <= now) nextTick += opt_.flushEvery;
    if (flush) this->flush(ctx, true);
  }
}

size_t Recorder::Pending() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

uint64_t Recorder::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

// Called by the writer (under flushMu_), so Record itself never logs.
void Recorder::warnDrops() {
  uint64_t total = 0;
  {
    std::lock_guard lk(mu_);
    total = dropped_;
  }
  if (total == droppedWarned_) return;
  const core::SteadyTime now = clock_.Steady();
  if (lastDropWarn_ && now - *lastDropWarn_ < opt_.dropWarnEvery) return;
  lastDropWarn_ = now;
  const uint64_t fresh = total - droppedWarned_;
  droppedWarned_ = total;
  log_.Warn("system events dropped: the queue is full",
            {{"dropped", fresh}, {"total", total}, {"limit", opt_.queueLimit}});
}

}  // namespace kel::services
