// The table writer's task: its timers and watches, and the rows it hands to the sink.
// Every wait and every reading of time goes through the clock, so tests drive it.
#include <date/tz.h>

#include <algorithm>

#include "internal/core/supervise.hpp"
#include "internal/live/live.hpp"
#include "internal/tablelog/historian.hpp"

namespace kel::tablelog {
namespace {

// A repeating timer on the steady clock. A late tick fires once and the missed ones
// are dropped, as a ticker does.
struct ticker {
  bool on = false;
  core::Duration period{0};
  core::SteadyTime next{};

  void arm(core::SteadyTime now, core::Duration p) {
    on = p > core::Duration::zero();
    period = p;
    next = now + p;
  }
  bool due(core::SteadyTime now) const { return on && next <= now; }
  void fired(core::SteadyTime now) {
    next += period;
    if (next <= now) next = now + period;
  }
};

const date::time_zone* serverZone() {
  static const date::time_zone* z = [] {
    const date::time_zone* out = nullptr;
    try {
      out = date::current_zone();
    } catch (const std::exception&) {
      out = date::locate_zone("UTC");
    }
    return out;
  }();
  return z;
}

}  // namespace

writer::writer(live::Cache& cache, rowSink& sink, const model::DataTable& def,
               const core::Clock& clock)
    : id_(def.ID),
      name_(def.Name),
      mode_(def.LogMode),
      interval_(std::chrono::milliseconds(def.IntervalMs)),
      cache_(cache),
      sink_(sink),
      opts_(def.Options),
      keepStored_(mode_ == "on_change" || mode_ == "hybrid" || opts_.HasDeadband()),
      clock_(clock) {
  for (const model::Column& c : def.Columns) {
    if (!c.Active || !c.TagID) continue;
    columnIDs_.push_back(c.ID);
    tagIDs_.push_back(*c.TagID);
    every_.push_back(std::chrono::milliseconds(c.IntervalMs));
  }
}

writer::~writer() { stop(); }

bool writer::same(const writer& o) const {
  return mode_ == o.mode_ && interval_ == o.interval_ && columnIDs_ == o.columnIDs_ &&
         tagIDs_ == o.tagIDs_ && opts_ == o.opts_ && every_ == o.every_;
}

void writer::start(const core::Context& ctx) {
  auto [c, cancel] = core::WithCancel(ctx);
  cancel_ = cancel;
  task_ = std::thread([this, c = c] { run(c); });
}

void writer::stop() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

void writer::run(const core::Context& ctx) {
  core::Supervise(
      ctx, log, "table writer " + name_, [this](const core::Context& c) { loop(c); }, clock_);
}

void writer::loop(const core::Context& ctx) {
  // A restart starts the task's memory afresh.
  stored_.reset();
  lastStored_ = {};
  sampled_.assign(columnIDs_.size(), core::WallTime{});
  if (columnIDs_.empty()) {
    ctx.Wait();
    return;
  }
  const bool changeWatch = mode_ == "on_change" || mode_ == "hybrid";
  const bool intervalOn = mode_ == "interval" || mode_ == "hybrid";
  const bool triggerOn = opts_.TriggerTagID.has_value();

  // One watch serves both the change test and the trigger: a signal for a tag that is
  // not the trigger only re-feeds the trigger its unchanged value, which never fires.
  std::vector<int64_t> watched;
  if (changeWatch) watched = tagIDs_;
  if (triggerOn) watched.push_back(*opts_.TriggerTagID);
  std::unique_ptr<live::Watcher> watch;
  if (!watched.empty()) watch = cache_.Watch(watched);
  if (triggerOn) {
    trig_ = newTriggerCond(opts_);
    onTrigger();  // primes the state; a firing here is not taken
  }

  const core::SteadyTime t0 = clock_.Steady();
  ticker intervalT, heartbeatT, shiftT, batchT;
  if (intervalOn) intervalT.arm(t0, interval_);
  core::Duration period = interval_;
  if (opts_.HeartbeatMs > 0) heartbeatT.arm(t0, std::chrono::milliseconds(opts_.HeartbeatMs));
  core::WallTime shiftStart{};
  if (opts_.TriggerOnShift && shifts) {
    shiftT.arm(t0, shiftEvery);
    shiftStart = shifts(ctx, clock_.Now());
  }
  // The batch trigger starts from the newest record. Until that is known it polls for
  // nothing: starting from 0 would log old loads as new rows.
  std::optional<int64_t> lastBatch;
  auto primeBatches = [&] {
    auto r = batches(ctx, -1);
    if (!r) return;
    lastBatch = r->empty() ? 0 : r->front().ID;
  };
  if (opts_.TriggerOnBatch && batches) {
    batchT.arm(t0, batchEvery);
    primeBatches();
  }

  while (!ctx.Done()) {
    const core::SteadyTime now = clock_.Steady();
    if (shiftT.due(now)) {
      shiftT.fired(now);
      const core::WallTime s = shifts(ctx, clock_.Now());
      if (s != shiftStart) {
        writeRow("shift", "shift change", nullptr);
        shiftStart = s;
      }
      continue;
    }
    if (heartbeatT.due(now)) {
      heartbeatT.fired(now);
      const core::WallTime wall = clock_.Now();
      if (active(wall) && wall - lastStored_ >= std::chrono::milliseconds(opts_.HeartbeatMs))
        write();
      continue;
    }
    if (intervalT.due(now)) {
      intervalT.fired(now);
      const core::WallTime wall = clock_.Now();
      if (active(wall) && (!opts_.HasDeadband() || changedSinceStored())) writeDue(wall);
      const core::Duration want = wantedPeriod();
      if (want != period) {
        period = want;
        intervalT.arm(clock_.Steady(), want);
      }
      continue;
    }
    if (batchT.due(now)) {
      batchT.fired(now);
      if (!lastBatch) {
        primeBatches();
        continue;
      }
      auto r = batches(ctx, *lastBatch);
      if (!r) continue;
      for (const BatchEvent& e : *r) {
        lastBatch = e.ID;
        writeRow("batch", e.Recipe + " by " + e.User, nullptr);
      }
      continue;
    }

    // Nothing is due: wait for the next timer or a watch signal.
    std::optional<core::SteadyTime> next;
    for (const ticker* t : {&intervalT, &heartbeatT, &shiftT, &batchT})
      if (t->on && (!next || t->next < *next)) next = t->next;
    bool signalled;
    waits_.fetch_add(1);
    if (watch) {
      signalled =
          next ? watch->Signal().WaitFor(ctx, clock_, *next - now) : watch->Signal().Wait(ctx);
    } else {
      signalled = false;
      if (next)
        clock_.Sleep(ctx, *next - now);
      else
        ctx.Wait();
    }
    if (!signalled || ctx.Done()) continue;
    if (triggerOn) onTrigger();
    if (changeWatch && active(clock_.Now()) && changedSinceStored()) write();
  }
}

void writer::onTrigger() {
  std::optional<live::Value> v = cache_.Latest(*opts_.TriggerTagID);
  if (trig_.update(v.has_value(), v ? &*v : nullptr) && v)
    writeRow("tag", v->Machine + "." + v->Tag + trig_.text(), nullptr);
}

bool writer::active(core::WallTime now) const {
  if (!inSchedule(now, loc ? loc : serverZone(), opts_)) return false;
  if (!opts_.InterlockTagID) return true;
  std::optional<live::Value> v = cache_.Latest(*opts_.InterlockTagID);
  if (!v) return true;
  if (v->Q != live::kGood) return false;
  return truthy(v->V);
}

core::Duration writer::wantedPeriod() const {
  if (!opts_.FastTagID || opts_.FastIntervalMs <= 0) return interval_;
  std::optional<live::Value> v = cache_.Latest(*opts_.FastTagID);
  if (v && v->Q == live::kGood && truthy(v->V))
    return std::chrono::milliseconds(opts_.FastIntervalMs);
  return interval_;
}

std::vector<sample> writer::current() const {
  std::vector<sample> out;
  out.reserve(tagIDs_.size());
  for (int64_t tag : tagIDs_) {
    std::optional<live::Value> v = cache_.Latest(tag);
    if (v)
      out.push_back(sample{std::move(v->V), std::move(v->Q)});
    else
      out.push_back(sample{});
  }
  return out;
}

bool writer::changedSinceStored() const {
  if (!stored_) return true;
  return anyMoved(*stored_, current(), opts_);
}

std::vector<bool> writer::due(core::WallTime now) const {
  std::vector<bool> out(columnIDs_.size(), true);
  for (size_t i = 0; i < columnIDs_.size(); ++i) {
    if (every_[i] <= core::Duration::zero() || sampled_[i] == core::WallTime{}) continue;
    out[i] = now - sampled_[i] >= every_[i] - interval_ / 2;
  }
  return out;
}

void writer::writeDue(core::WallTime now) {
  // Without column intervals every column is due on every tick.
  if (std::all_of(every_.begin(), every_.end(),
                  [](core::Duration e) { return e <= core::Duration::zero(); })) {
    writeRow("", "", nullptr);
    return;
  }
  const std::vector<bool> d = due(now);
  if (std::find(d.begin(), d.end(), true) == d.end()) return;
  writeRow("", "", &d);
}

void writer::writeRow(std::string_view trigger, std::string_view source,
                      const std::vector<bool>* dueFlags) {
  if (paused && paused->load()) return;
  const core::WallTime now = clock_.Now();
  row r;
  r.TS = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  r.Values.resize(columnIDs_.size());
  r.Trigger = std::string(trigger);
  r.Source = std::string(source);
  if (sampled_.size() != columnIDs_.size()) sampled_.assign(columnIDs_.size(), core::WallTime{});
  // The stored samples are only ever read by the change test; without it the values
  // move straight into the row.
  std::vector<sample> cur;
  if (keepStored_) cur.reserve(tagIDs_.size());
  for (size_t i = 0; i < tagIDs_.size(); ++i) {
    std::optional<live::Value> v = cache_.Latest(tagIDs_[i]);
    if (!dueFlags || (*dueFlags)[i]) {
      sampled_[i] = now;
      if (v && v->Q == live::kGood) {
        r.Values[i] = keepStored_ ? Value(v->V) : Value(std::move(v->V));
      } else {
        if (r.Q.empty()) r.Q.resize(columnIDs_.size());
        r.Q[i] = v && v->Q == live::kStale ? "stale" : "bad";
      }
    }
    if (!keepStored_) continue;
    if (v)
      cur.push_back(sample{std::move(v->V), std::move(v->Q)});
    else
      cur.push_back(sample{});
  }
  if (keepStored_) stored_ = std::move(cur);
  lastStored_ = now;
  sink_.add(id_, columnIDs_, std::move(r));
}

}  // namespace kel::tablelog
