// Emptying a data table, or deleting its rows within a period, without touching its
// definition: the rows of data.<name>, the hourly roll-ups that summarised them and the
// roll-up mark, with one audit entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"

namespace kel::tablelog {

// Rows deleted per transaction of a period clear (more when rows share the last one's
// ts).
inline constexpr int64_t kClearBatch = 10000;

// "the start of the period must be before its end"; compare with Is.
const kel::Err& BadPeriod();

struct Cleared {
  int64_t Rows = 0;  // deleted, also when Err stopped the work part-way
  kel::Err Err;
};

// Deletes the rows with from <= ts < to of table id; an absent bound leaves that side
// open, neither bound empties the table (one transaction, TRUNCATE, under a lock
// time-out: a table busy for longer is DDL_FAILED and nothing is cleared). A period
// is deleted oldest first in batches of kClearBatch rows (DeleteOldestRows), each its
// own transaction, then the roll-ups, the mark and the audit entry follow in one more.
// db must be able to begin transactions (the pool). A missing physical table gives the
// server's 42P01 error.
Cleared ClearRows(const core::Context& ctx, store::Q& db, std::string_view user, int64_t id,
                  std::optional<core::WallTime> from, std::optional<core::WallTime> to);

struct DeletedBatch {
  int64_t Rows = 0;
  bool Last = false;  // the period held no rows after this batch
};

// Deletes the oldest `limit` rows with from <= ts < to of table (quoted and
// schema-qualified; an absent bound leaves that side open), and any more that share
// the last one's ts, in one statement on q. Rows are chosen by the period's key range,
// never by row address, which is unique only within one partition of a partitioned
// table.
Result<DeletedBatch> DeleteOldestRows(const core::Context& ctx, store::Q& q, std::string_view table,
                                      std::optional<core::WallTime> from,
                                      std::optional<core::WallTime> to, int64_t limit);

}  // namespace kel::tablelog
