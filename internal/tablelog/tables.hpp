// What the API reaches of the logging manager: each table's logging state, the outage
// buffer's health, the pause flag, a manual snapshot row and the reload signal after a
// committed change. The manager implements it; it is attached only while it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"

namespace kel::tablelog {

// The logging state of one data table. JSON keys: id, name, status, rowsWritten,
// lastInsert (or null), lastError (left out when empty).
struct TableStatus {
  int64_t ID = 0;
  std::string Name;
  std::string Status;  // "logging", "no_columns", "error" or "disabled"
  int64_t RowsWritten = 0;
  std::optional<core::WallTime> LastInsert{};
  std::string LastError{};
};

// The outage buffer's counters with the row sink's. JSON keys: bytes, rows, batches,
// pendingRows, droppedRows, spilledRows.
struct BufferHealth {
  int64_t Bytes = 0;
  int64_t Rows = 0;
  int64_t Batches = 0;
  int64_t PendingRows = 0;
  int64_t DroppedRows = 0;
  int64_t SpilledRows = 0;
};

// Refusals of Snapshot that the API answers 409 SNAPSHOT_REFUSED; compare with Is.
inline const kel::Err& SwitchedOff() {
  static const kel::Err e = kel::Err::New("this data table is switched off");
  return e;
}
inline const kel::Err& NoColumns() {
  static const kel::Err e = kel::Err::New("this data table has no columns");
  return e;
}
// While paused a row would be dropped unseen, so the snapshot is refused instead.
inline const kel::Err& LoggingPaused() {
  static const kel::Err e = kel::Err::New("logging is paused because the disk is almost full");
  return e;
}

// Called from API handlers on their own threads; implementations are thread-safe and
// never block on the database.
class Tables {
 public:
  virtual ~Tables() = default;
  virtual BufferHealth Buffer() const = 0;
  virtual bool Paused() const = 0;
  // Writes one row of the table's current values now, with source as its origin.
  virtual kel::Err Snapshot(int64_t tableID, std::string_view source) = 0;
  // One entry per loaded table, by name.
  virtual std::vector<TableStatus> Status() const = 0;
  // Marks the table for reload; does not wait.
  virtual void TableChanged(int64_t tableID) = 0;
};

}  // namespace kel::tablelog
