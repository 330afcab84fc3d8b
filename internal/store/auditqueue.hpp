// Audit entries that could not be appended because the database was away, kept in a
// file in the data folder, in the order they were made, until it answers again. Each
// entry keeps its own time and is chained like any other row when it is appended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"

namespace kel::store {

// Bounds of the queue: far more than an outage of hours produces.
inline constexpr size_t kAuditQueueMaxEntries = 20000;
inline constexpr size_t kAuditQueueMaxBytes = size_t{32} << 20;

// Thread-safe. An entry takes its time and its place in line together, and entries reach
// the log in that order: one append talks to the database at a time, and no lock is
// held meanwhile, so a caller waits only for its own entry and never longer than its
// own context allows. One drain runs at a time, never beside an append.
class AuditQueue {
 public:
  struct Limits {
    size_t entries = kAuditQueueMaxEntries;
    size_t bytes = kAuditQueueMaxBytes;
  };
  // Opens or creates the file (mode 0600) and loads what waits in it. A last line cut
  // short by a crash was never reported as kept and is dropped.
  static Result<std::unique_ptr<AuditQueue>> Open(const std::string& path, Limits limits);
  static Result<std::unique_ptr<AuditQueue>> Open(const std::string& path) {
    return Open(path, Limits{});
  }
  ~AuditQueue();
  AuditQueue(const AuditQueue&) = delete;
  AuditQueue& operator=(const AuditQueue&) = delete;

  // Appends ev to the log; when the database cannot be reached or does not answer before
  // ctx ends, or entries already wait, keeps it behind them instead (success once it is
  // on disk). Entries in line behind one that goes to disk go with it, in order. ev.At is
  // set to clock's now when absent, never before an earlier entry's. Errors: the
  // append's own refusals, and "audit queue full: ..." or a file error (with the
  // database's error) when it cannot be kept.
  kel::Err Append(const core::Context& ctx, Q& q, AuditEvent ev,
                  const core::Clock& clock = core::RealClock());

  // Appends what waits, oldest first, until none is left or the database fails; an
  // entry the log holds already (its append answered too late) is not appended twice.
  // Gives how many were appended this call; the database not answering ends it early.
  // An entry the database refuses goes to the side file <path>.bad.
  struct Drained {
    int64_t appended = 0;
    int64_t setAside = 0;
    kel::Err err;
  };
  Drained Drain(const core::Context& ctx, Q& q);

  size_t Waiting() const;

 private:
  struct pending {
    std::string line;  // as stored, without the line end
  };
  // An entry made while none wait on disk, in line for the database.
  struct inLine {
    AuditEvent ev;
    enum class State { Waiting, Appended, Kept, Failed } state = State::Waiting;
    kel::Err err;
  };
  explicit AuditQueue(std::string path, Limits limits);
  kel::Err keepLocked(const AuditEvent& ev);
  kel::Err rewriteLocked();
  // Everything in line goes to disk, in order; cause is why.
  void keepLineLocked(const kel::Err& cause);
  void waitLocked(std::unique_lock<std::mutex>& lk, const core::Context& ctx);
  void setAside(const std::string& line);

  std::string path_;
  Limits limits_;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::mutex drainMu_;
  std::deque<pending> items_;
  size_t bytes_ = 0;
  std::condition_variable cv_;  // the line or appending_ changed
  std::deque<std::shared_ptr<inLine>> line_;
  bool appending_ = false;  // the front of the line is with the database
  core::WallTime lastAt_{};
};

// The line form of an entry, and back (for the queue file and its tests).
std::string EncodeQueuedAudit(const AuditEvent& ev);
Result<AuditEvent> DecodeQueuedAudit(std::string_view line);

}  // namespace kel::store
