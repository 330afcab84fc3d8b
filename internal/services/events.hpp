// The system-event recorder: producers hand events to an in-memory queue and never wait
// for the database; one writer task stores the queue in order and retries what could not
// be written at the next flush.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::services {

// JSON keys in this order: ts, kind, subject, event, detail (left out when empty),
// username (left out when empty).
struct Event {
  core::WallTime ts{};  // the zero time: the time of Record
  std::string kind;     // "server", "service", "device", "database"
  std::string subject;
  std::string event;
  std::string detail;
  std::string username;
};
void WriteJSON(core::JsonWriter& w, const Event& e);

// Where the recorder stores events. The application wires it to the store's
// system-event insert on the database pool (one row of system_events per event:
// ts, kind, subject, event, detail, username; empty texts stored as empty texts).
// Insert gets events oldest first and must store all of them or none (one statement
// or one transaction), so that a failed batch is retried without duplicates. It should
// give up when ctx ends. Only the recorder's writer calls it, one call at a time.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Err Insert(const core::Context& ctx, std::span<const Event> events) = 0;
};

struct RecorderOptions {
  const core::Clock* clock = nullptr;  // null: the real clock
  size_t queueLimit = 5000;
  size_t batchLimit = 100;  // events per Insert
  core::Duration flushEvery = std::chrono::seconds(5);
  // How long one insert of the writer task may take once it has begun; the end of Run's
  // context does not cut it short, since a cut insert may have been stored already.
  core::Duration writeTimeout = std::chrono::seconds(10);
  // At most one warning about dropped events per this interval.
  core::Duration dropWarnEvery = std::chrono::minutes(1);
};

class Recorder {
 public:
  // sink must outlive the recorder.
  Recorder(EventSink& sink, core::Logger log, RecorderOptions opt = {});
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Queues one event and wakes the writer; never waits for the database. A full queue
  // drops its oldest event, counts it and the writer warns about it.
  void Record(Event e);

  // Writes queued events, oldest first, until the queue is empty (events recorded
  // meanwhile included), a write fails or ctx ends. The error of the write that failed,
  // or ctx's error; none once the queue is empty. At shut-down, after Run has returned.
  Err Flush(const core::Context& ctx);

  // The writer task: flushes on every Record (folded into one wake between flushes) and
  // every flushEvery; returns when ctx ends, after the insert under way (if any) and
  // without a last flush.
  void Run(const core::Context& ctx);

  size_t Pending() const;
  // Events dropped because the queue was full, since the recorder was made.
  uint64_t Dropped() const;

 private:
  struct Queued {
    uint64_t seq;
    Event ev;
  };
  void warnDrops();
  // Flush; with detach, each insert runs to its end (or writeTimeout) even when ctx
  // ends, and ctx only stops the loop between batches.
  Err flush(const core::Context& ctx, bool detach);

  EventSink& sink_;
  core::Logger log_;
  const core::Clock& clock_;
  const RecorderOptions opt_;

  mutable std::mutex mu_;  // the queue and the wake flag; never held while writing
  std::deque<Queued> queue_;
  uint64_t nextSeq_ = 1;
  uint64_t dropped_ = 0;
  bool wake_ = false;
  // Cancels the writer's current wait; empty while the writer is not waiting.
  core::CancelFunc wakeWaiter_;

  std::mutex flushMu_;  // one writer at a time; guards the two below
  uint64_t droppedWarned_ = 0;
  std::optional<core::SteadyTime> lastDropWarn_;
};

}  // namespace kel::services
