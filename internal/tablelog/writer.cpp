// The table writer's task: its timers and watches, and the rows it hands to the sink.
// Every wait and every reading of time goes through the clock, so tests drive it.
#include <date/tz.h>

#include <algorithm>

#include "internal/core/supervise.hpp"
#include "internal/live/live.hpp"
#include "internal/tablelog/historian.hpp"
#include "internal/tablelog/scheduler.hpp"

namespace kel::tablelog {
namespace {

// Turns timers, tag changes and trigger events into table rows for the sink. start() either gives
// the writer to a scheduler, when its timers alone decide the rows, or starts a thread that runs
// loop(). In loop() the timers, the shift and batch polls and the cache watch lead to writeRow(),
// which builds the row and records what was stored and when. The change, due and heartbeat tests
// read that record back, so a row from one cause holds back a needless row from another.
const date::time_zone* serverZone() {
  // The zone is looked up once, on first use, in a static initialiser that C++ guards against
  // concurrent callers. UTC stands in when the current zone cannot be determined.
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

// keepStored_ is computed from mode_ and opts_, so both must be declared before it in the class:
// members are initialised in declaration order.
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
    // Columns that are inactive or have no tag are left out of all three vectors, so the same
    // index means the same column in columnIDs_, tagIDs_ and every_.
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

// Holds when the interval and heartbeat timers are enough and nothing has to be watched or polled.
// A shift or batch trigger counts only if its callback is set, so the callbacks must be in place
// before start().
bool writer::timed() const {
  const bool changeWatch = mode_ == "on_change" || mode_ == "hybrid";
  return !changeWatch && !opts_.TriggerTagID && !(opts_.TriggerOnShift && shifts) &&
         !(opts_.TriggerOnBatch && batches);
}

void writer::start(const core::Context& ctx) {
  auto [c, cancel] = core::WithCancel(ctx);
  cancel_ = cancel;
  if (sched && timed()) {
    scheduled_ = true;
    sched->add(*this, c);
    return;
  }
  // The thread captures this, so the writer must stay at its address until stop() has joined the
  // thread.
  task_ = std::thread([this, c = c] { run(c); });
}

// Cancelling comes first: it ends the waits in loop(), without which join() could block for good.
// A second call finds nothing left to remove or join.
void writer::stop() {
  if (cancel_) cancel_();
  if (scheduled_) {
    sched->remove(*this);
    scheduled_ = false;
  }
  if (task_.joinable()) task_.join();
}

void writer::begin(core::SteadyTime t0) {
  // With stored_ empty the first change test passes, and with lastStored_ at the epoch the first
  // heartbeat finds its gap long exceeded.
  stored_.reset();
  lastStored_ = {};
  sampled_.assign(columnIDs_.size(), core::WallTime{});
  intervalT_ = {};
  heartbeatT_ = {};
  period_ = interval_;
  if (columnIDs_.empty()) return;
  if (mode_ == "interval" || mode_ == "hybrid") intervalT_.arm(t0, interval_);
  if (opts_.HeartbeatMs > 0) heartbeatT_.arm(t0, std::chrono::milliseconds(opts_.HeartbeatMs));
}

void writer::onHeartbeat(core::SteadyTime now) {
  heartbeatT_.fired(now);
  const core::WallTime wall = clock_.Now();
  // Any row resets the gap, whatever caused it: with HeartbeatMs 60000 and a row stored 20 s ago,
  // this beat writes nothing.
  if (active(wall) && wall - lastStored_ >= std::chrono::milliseconds(opts_.HeartbeatMs)) write();
}

void writer::onInterval(core::SteadyTime now) {
  intervalT_.fired(now);
  const core::WallTime wall = clock_.Now();
  if (active(wall) && (!opts_.HasDeadband() || changedSinceStored())) writeDue(wall);
  // The fast tag is looked at only here, after a tick, so a switch to the fast period starts once
  // the running period ends. The clock is read again because writing the row may have taken time.
  const core::Duration want = wantedPeriod();
  if (want != period_) {
    period_ = want;
    intervalT_.arm(clock_.Steady(), want);
  }
}

void writer::run(const core::Context& ctx) {
  core::Supervise(
      ctx, log, "table writer " + name_, [this](const core::Context& c) { loop(c); }, clock_);
}

void writer::loop(const core::Context& ctx) {
  // A restart starts the task's memory afresh.
  const core::SteadyTime t0 = clock_.Steady();
  begin(t0);
  if (columnIDs_.empty()) {
    ctx.Wait();
    return;
  }
  const bool changeWatch = mode_ == "on_change" || mode_ == "hybrid";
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

  ticker shiftT, batchT;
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
    // Without any record the start is 0, so the first batch to appear is logged. A failed call
    // leaves lastBatch unset and the next batch tick tries again.
    lastBatch = r->empty() ? 0 : r->front().ID;
  };
  if (opts_.TriggerOnBatch && batches) {
    batchT.arm(t0, batchEvery);
    primeBatches();
  }

  while (!ctx.Done()) {
    const core::SteadyTime now = clock_.Steady();
    // Each pass handles one due timer and then starts over with a fresh time and a fresh check for
    // cancellation. The order of these blocks decides which goes first when several are due.
    if (shiftT.due(now)) {
      shiftT.fired(now);
      const core::WallTime s = shifts(ctx, clock_.Now());
      if (s != shiftStart) {
        writeRow("shift", "shift change", nullptr);
        shiftStart = s;
      }
      continue;
    }
    if (heartbeatT_.due(now)) {
      onHeartbeat(now);
      continue;
    }
    if (intervalT_.due(now)) {
      onInterval(now);
      continue;
    }
    if (batchT.due(now)) {
      batchT.fired(now);
      if (!lastBatch) {
        primeBatches();
        continue;
      }
      auto r = batches(ctx, *lastBatch);
      // After a failure lastBatch is unchanged, so the next tick asks for the same events again.
      if (!r) continue;
      for (const BatchEvent& e : *r) {
        lastBatch = e.ID;
        writeRow("batch", e.Recipe + " by " + e.User, nullptr);
      }
      continue;
    }

    // Nothing is due: wait for the next timer or a watch signal.
    std::optional<core::SteadyTime> next;
    for (const ticker* t : {&intervalT_, &heartbeatT_, &shiftT, &batchT})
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
    // A timeout goes back to the top, where the timer that ended the wait is now due. After
    // cancellation no further row is written.
    if (!signalled || ctx.Done()) continue;
    // The trigger goes first: its row refreshes stored_, so the change test below does not write
    // the same values again.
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
  // An interlock tag without any value lets logging go on, while one whose quality is not good
  // blocks it.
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
  // reads_ is a scratch buffer shared with writeRow(). Its values are moved out below, so it must
  // be refilled before each use, and two threads must not run these methods at once.
  cache_.LatestOf(tagIDs_, reads_);
  std::vector<sample> out;
  out.reserve(tagIDs_.size());
  for (live::Reading& v : reads_) out.push_back(sample{std::move(v.V), std::move(v.Q)});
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
    // Half an interval of slack absorbs jitter: with interval_ 1000 ms and a column interval of
    // 5000 ms, a tick at 4990 ms passes the 4500 ms limit instead of leaving the column until
    // about 6000 ms.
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
  // A paused writer drops the row and leaves its record alone, so a changed value still counts as
  // changed afterwards. Shift and batch events seen meanwhile are not logged later, as loop() has
  // moved past them.
  if (paused && paused->load()) return;
  const core::WallTime now = clock_.Now();
  row r;
  r.TS = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  r.Values = sink_.values(columnIDs_.size());
  r.Trigger = std::string(trigger);
  r.Source = std::string(source);
  if (sampled_.size() != columnIDs_.size()) sampled_.assign(columnIDs_.size(), core::WallTime{});
  // One read of all tags: the row holds one state of the cache. The stored samples
  // are only ever read by the change test; without it the values move into the row.
  cache_.LatestOf(tagIDs_, reads_);
  std::vector<sample> cur;
  if (keepStored_) cur.reserve(tagIDs_.size());
  for (size_t i = 0; i < tagIDs_.size(); ++i) {
    live::Reading& v = reads_[i];
    if (!dueFlags || (*dueFlags)[i]) {
      // A bad reading counts as a sample too, so the column waits its full interval before the
      // next try.
      sampled_[i] = now;
      if (v.Found && v.Q == live::kGood) {
        // The value is copied when it is still needed for cur below, and moved otherwise.
        r.Values[i] = keepStored_ ? Value(v.V) : Value(std::move(v.V));
      } else {
        // r.Q stays empty as long as each due column is good; the first one that is not sizes it
        // for all columns.
        if (r.Q.empty()) r.Q.resize(columnIDs_.size());
        r.Q[i] = v.Found && v.Q == live::kStale ? "stale" : "bad";
      }
    }
    // Columns that are not due are kept as well, so the change test compares complete states.
    if (keepStored_) cur.push_back(sample{std::move(v.V), std::move(v.Q)});
  }
  if (keepStored_) stored_ = std::move(cur);
  lastStored_ = now;
  sink_.add(id_, columnIDs_, std::move(r));
}

}  // namespace kel::tablelog
