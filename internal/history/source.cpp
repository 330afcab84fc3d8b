/*
 * Finds the column that holds a tag's history and works out where its raw rows take over from its
 * hourly summaries. Find comes first: the Source it fills carries the mode, interval and roll-up
 * state from which MaxGap, RawStart and LoggedRows derive their answers.
 */
#include "internal/history/source.hpp"

#include <algorithm>

#include "internal/core/core.hpp"
#include "internal/model/datatable.hpp"
#include "internal/model/jsonread.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/history.hpp"

namespace kel::history {

namespace {

// The select list must stay in the order in which Find scans it. A disabled table sorts last but
// still serves when no enabled one logs the tag.
constexpr std::string_view kSourceSQL =
    "SELECT t.name, c.column_name, c.column_type, t.log_mode, t.options::text, "
    "COALESCE(c.interval_ms, t.interval_ms), c.interval_ms IS NOT NULL, c.id, "
    "COALESCE(g.unit, ''), t.rolled_until "
    "FROM data_table_columns c JOIN data_tables t ON t.id = c.data_table_id "
    "JOIN tags g ON g.id = c.tag_id "
    "WHERE c.tag_id = $1 AND c.active ORDER BY t.enabled DESC, t.id LIMIT 1";

}  // namespace

const kel::Err& NotStored() {
  static const kel::Err e =
      core::E("NOT_STORED",
              "This tag is not stored in any data table, so it has no history. Add it to a data "
              "table to record it.");
  return e;
}

core::Duration Source::MaxGap() const {
  if (Mode != "interval") return core::Duration(0);
  // A 2000 ms interval allows 6000 ms between samples.
  return std::chrono::milliseconds(3 * IntervalMs);
}

kel::Result<Source> Find(const core::Context& ctx, store::Q& q, int64_t tagID) {
  Source s;
  s.TagID = tagID;
  std::string options;
  kel::Err e = q.QueryRow(ctx, kSourceSQL, {tagID})
                   .Scan(s.Table, s.Column, s.Type, s.Mode, options, s.IntervalMs, s.OwnInterval,
                         s.ColumnID, s.Unit, s.RolledUntil);
  // Tested before the general error, so that a missing column reaches callers as NOT_STORED and
  // not as a database failure.
  if (kel::Is(e, store::NoRows())) return NotStored();
  if (e) return e;
  // The dead-band as the table's writer reads it.
  if (s.Mode == "interval") {
    auto o = model::FromJSONText<model::LogOptions>(options);
    if (o && o->HasDeadband()) s.Mode = "on_change";
  }
  return s;
}

kel::Result<WallTime> RawStart(const core::Context& ctx, store::Q& q, const Source& s,
                               WallTime from, WallTime to, Prefer prefer) {
  if (!s.RolledUntil || s.Type == "text") return from;
  // Cut down to a whole hour because summaries are hourly, and capped so that the boundary does
  // not pass the end of the range.
  const WallTime rolled = std::min(store::HourStart(*s.RolledUntil), to);
  if (prefer == Prefer::Summaries) return std::max(from, rolled);
  // The oldest row, not the table's retention: rows go by hand too, and a period raised
  // after a pass brings none back. The index on ts makes this one index read.
  auto table = store::QuoteIdent("data", s.Table);
  if (!table) return table.err();
  std::optional<WallTime> oldest;
  if (kel::Err e = q.QueryRow(ctx, "SELECT min(ts) FROM " + *table).Scan(oldest)) return e;
  if (!oldest) return std::max(from, rolled);
  if (!(from < *oldest)) return from;
  // With from 07:00, a roll-up until 11:00 and the oldest row at 09:20, raw rows serve from 10:00,
  // as the 09:00 hour may have lost rows. The min stops the boundary from passing the last
  // summarised hour, the max from falling before from.
  return std::max(from, std::min(rolled, store::HourStart(*oldest) + std::chrono::hours(1)));
}

kel::Result<std::string> LoggedRows(const Source& s, store::Args& args) {
  if (!s.OwnInterval) return std::string();
  return store::NotSkippedSQL(s.Column, args);
}

}  // namespace kel::history
