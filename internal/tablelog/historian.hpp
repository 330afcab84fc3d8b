// Table writers: one task per enabled data table that decides by the table's logging
// mode and options when a row is due, samples the live cache and hands the row to the
// sink. The small decisions (schedule, deadband, truth, trigger edges) are pure
// functions beside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/decode/value.hpp"
#include "internal/model/datatable.hpp"
#include "internal/tablelog/buffer.hpp"

namespace date {
class time_zone;
}
namespace kel::live {
class Cache;
struct Reading;
struct Value;
}  // namespace kel::live

namespace kel::tablelog {

// --- Conditions ----------------------------------------------------------------------

// One logged value and its quality ("good", "bad", "stale"; empty: the cache had none).
struct sample {
  decode::Value v;
  std::string q;
};

// Minutes after midnight of "HH:MM"; a part that is not a whole number counts 0. The
// options were validated when saved, so this is lenient on purpose.
int minutes(std::string_view hhmm);
// Whether the local time lies in the schedule: days 0 = Sunday; a window within a day
// includes its start and excludes its end; across midnight the opening day counts.
bool inSchedule(core::WallTime t, const date::time_zone* loc, const model::LogOptions& o);
bool truthy(const decode::Value& v);
std::optional<double> asFloat(const decode::Value& v);
// Go's default text form of a value (%v).
std::string valueText(const decode::Value& v);
bool moved(const decode::Value& a, std::string_view qa, const decode::Value& b, std::string_view qb,
           const model::LogOptions& o);
bool anyMoved(const std::vector<sample>& stored, const std::vector<sample>& current,
              const model::LogOptions& o);

// The state of one trigger condition for one run of a writer.
struct triggerCond {
  std::string op;  // as configured, not trimmed
  std::string value;
  std::string value2;
  bool seen = false;
  bool on = false;
  decode::Value last;

  bool holds(const decode::Value& v) const;
  // Feeds the trigger tag's latest value; true when the trigger fires now.
  bool update(bool ok, const live::Value* latest);
  // " in 1–10", " changed", " >= 80", or nothing.
  std::string text() const;
};
triggerCond newTriggerCond(const model::LogOptions& o);

// --- Writers -------------------------------------------------------------------------

// One finished recipe load as the batch trigger sees it.
struct BatchEvent {
  int64_t ID = 0;
  std::string Recipe;
  std::string User;
};

using ShiftFunc = std::function<core::WallTime(const core::Context&, core::WallTime)>;
using BatchFunc = std::function<Result<std::vector<BatchEvent>>(const core::Context&, int64_t)>;

class scheduler;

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

// The writer of one data table. Built and compared by the manager before start and
// after stop; between them everything but paused belongs to its task.
class writer {
 public:
  writer(live::Cache& cache, rowSink& sink, const model::DataTable& def,
         const core::Clock& clock = core::RealClock());
  ~writer();
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Given before start.
  const std::atomic<bool>* paused = nullptr;
  ShiftFunc shifts;
  BatchFunc batches;
  const date::time_zone* loc = nullptr;  // none: the server's zone
  core::Logger log;
  core::Duration shiftEvery = std::chrono::seconds(15);
  core::Duration batchEvery = std::chrono::seconds(2);
  // Runs the writer's timers when it has nothing but timers (timed()); none: a thread
  // of its own. It must outlive the writer's run.
  tablelog::scheduler* sched = nullptr;

  // Same mode, interval, logged columns and tags, options and column intervals.
  bool same(const writer& o) const;
  void start(const core::Context& ctx);
  // Cancels the task and waits for it; harmless when not started.
  void stop();

  // A triggered row of every column now (the manual snapshot, from any one caller).
  void snapshot(std::string_view trigger, std::string_view source) {
    writeRow(trigger, source, nullptr);
  }

  int64_t id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& mode() const { return mode_; }
  size_t columns() const { return columnIDs_.size(); }
  // How often the task has begun to wait for a timer or a watch signal: a count past a
  // moment says everything signalled before it was taken (tests follow it). A writer
  // on a scheduler never waits itself: follow the scheduler's count instead.
  int64_t waits() const { return waits_.load(); }
  // Whether the writer's work is its interval and heartbeat timers alone: no watch and
  // no trigger that asks the database, so it never blocks and a scheduler can run it.
  bool timed() const;

 private:
  friend class scheduler;
  std::atomic<int64_t> waits_{0};
  // The start of a run (and of a restart): fresh memory, timers armed from t0.
  void begin(core::SteadyTime t0);
  // The timers' handlers; each re-arms its own timer.
  void onInterval(core::SteadyTime now);
  void onHeartbeat(core::SteadyTime now);
  void run(const core::Context& ctx);
  void loop(const core::Context& ctx);
  bool active(core::WallTime now) const;
  core::Duration wantedPeriod() const;
  std::vector<sample> current() const;
  bool changedSinceStored() const;
  std::vector<bool> due(core::WallTime now) const;
  void writeDue(core::WallTime now);
  void write() { writeRow("", "", nullptr); }
  void writeRow(std::string_view trigger, std::string_view source, const std::vector<bool>* due);
  void onTrigger();

  const int64_t id_;
  const std::string name_;
  const std::string mode_;
  const core::Duration interval_;
  std::vector<int64_t> columnIDs_;
  std::vector<int64_t> tagIDs_;
  std::vector<core::Duration> every_;
  std::vector<core::WallTime> sampled_;
  live::Cache& cache_;
  rowSink& sink_;
  const model::LogOptions opts_;
  // Whether the change test runs (change watch or deadband), the one reader of stored_.
  const bool keepStored_;
  const core::Clock& clock_;

  // The task.
  core::CancelFunc cancel_;
  std::thread task_;
  bool scheduled_ = false;  // started on sched

  // The task's own state; a restart starts it afresh.
  std::optional<std::vector<sample>> stored_;
  core::WallTime lastStored_{};
  triggerCond trig_;
  mutable std::vector<live::Reading> reads_;  // the task's scratch for cache reads
  ticker intervalT_, heartbeatT_;
  core::Duration period_{0};  // the interval timer's current period
};

}  // namespace kel::tablelog
