// The column a tag's history is read from, and the one rule for where its hourly
// summaries stop and its raw rows take over. Every reader of logged values (trends,
// aggregates and through them reports, dashboards, OEE, energy and maintenance) starts
// here, so a range is served the same way whoever asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"

namespace kel::history {

using core::WallTime;

// NOT_STORED: the tag is logged by no active data-table column. One shared value;
// compare with Is.
const kel::Err& NotStored();

// The first active column logging a tag: enabled tables first, then the lowest id.
struct Source {
  int64_t TagID = 0;
  std::string Table;   // in the schema data
  std::string Column;  // its name in the table
  std::string Type;    // the column's storage type
  // The table's log mode; an interval table with a positive dead-band logs on change.
  std::string Mode;
  int64_t IntervalMs = 0;    // the column's own interval, else the table's
  bool OwnInterval = false;  // rows of the table's faster logging skip the column
  int64_t ColumnID = 0;      // its history_rollups key
  std::string Unit;          // the tag's; empty when none
  // Every hour that ends by then is summarised; none before the first roll-up.
  std::optional<WallTime> RolledUntil;

  // How far apart two samples may lie before there is a gap: three intervals for a table
  // logging at intervals, 0 (no limit) otherwise.
  core::Duration MaxGap() const;
};

// The tag's source column; NotStored when there is none.
kel::Result<Source> Find(const core::Context& ctx, store::Q& q, int64_t tagID);

// What a reader would rather have where both serve: raw rows wherever they are all kept
// (aggregates, fine trends), or the hourly summaries as far as they reach (coarse trends,
// and aggregates whose raw rows are too many).
enum class Prefer { Raw, Summaries };

// The instant from which raw rows serve [from, to); the hourly summaries serve [from,
// the result). It is `from` when no summary serves any of it: nothing rolled up yet, a
// text column, or a range that starts at or after the table's oldest row. Before the
// oldest row (or with no row left), the summaries stand in as far as they reach, at most
// up to the end of that row's hour. Whatever the table's retention says, the rows that
// are there decide, so a figure never depends on the setting.
kel::Result<WallTime> RawStart(const core::Context& ctx, store::Q& q, const Source& s,
                               WallTime from, WallTime to, Prefer prefer);

// The condition that keeps, for a column with an interval of its own, only the rows in
// which it was logged (its parameter is appended to args); empty for other columns.
kel::Result<std::string> LoggedRows(const Source& s, store::Args& args);

}  // namespace kel::history
