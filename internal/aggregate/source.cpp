/*
 * Turns the logged history of one tag into a series of points. Load picks the column that records
 * the tag, then settles on an instant r that splits the range: hourly roll-ups serve the part
 * before r and raw rows the part from r on. Raw rows are counted before they are read, so a range
 * over the limit is refused without loading it. The series may begin with one point from before
 * the range, which lets a delta start from a known value.
 */
#include "internal/aggregate/source.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/core/core.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/history.hpp"

namespace kel::aggregate {

namespace {

// Type oids of pg_type.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700;

// One result row of kColumnSQL. Load scans it by position, so a change to the select list must be
// made in the Scan call too.
struct column {
  std::string table, name, type, mode;
  int64_t intervalMs = 0;
  std::string unit;
  int64_t id = 0;
  // Unset means the series is read from raw rows alone.
  std::optional<WallTime> rolledUntil;
  // True when the interval is set on the column itself and not taken from its table.
  bool ownInterval = false;
};

// The first active column logging the tag, enabled tables first, then the lowest id. An
// interval table with a positive dead-band option logs on change.
constexpr std::string_view kColumnSQL =
    "SELECT t.name, c.column_name, c.column_type, "
    "CASE WHEN t.log_mode = 'interval' AND ("
    "(jsonb_typeof(t.options->'deadbandAbs') = 'number' "
    "AND (t.options->>'deadbandAbs')::double precision > 0) OR "
    "(jsonb_typeof(t.options->'deadbandPct') = 'number' "
    "AND (t.options->>'deadbandPct')::double precision > 0)) "
    "THEN 'on_change' ELSE t.log_mode END, "
    "COALESCE(c.interval_ms, t.interval_ms), COALESCE(g.unit, ''), c.id, t.rolled_until, "
    "c.interval_ms IS NOT NULL "
    "FROM data_table_columns c JOIN data_tables t ON t.id = c.data_table_id "
    "JOIN tags g ON g.id = c.tag_id "
    "WHERE c.tag_id = $1 AND c.active ORDER BY t.enabled DESC, t.id LIMIT 1";

kel::Err tooMany() {
  return core::E("VALIDATION_FAILED",
                 "The range holds too many logged rows to summarise at once; choose a "
                 "shorter range.");
}

}  // namespace

// The error is built on the first call and shared from then on; initialising a local static is
// thread-safe.
const kel::Err& NotStored() {
  static const kel::Err e =
      core::E("NOT_STORED",
              "This tag is not stored in any data table, so it has no history. Add it to a data "
              "table to record it.");
  return e;
}

// The column's type in the result decides how its text is read, so the same function serves any
// numeric or boolean column.
std::optional<double> ToFloat(const store::Row& r, int col) {
  if (col < 0 || col >= r.Columns() || r.IsNull(col)) return std::nullopt;
  const Oid type = PQftype(r.Raw(), col);
  const std::string_view text = r.Text(col);
  double v = 0;
  switch (type) {
    case kBool:
      return text == "t" ? 1.0 : 0.0;
    case kInt2:
    case kInt4:
    case kInt8: {
      int64_t i = 0;
      auto res = std::from_chars(text.data(), text.data() + text.size(), i);
      // The whole text has to be one number; leftover characters or an overflow give no value
      // instead of a partial one.
      if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
      // Integers beyond 2^53 may be rounded here, as a double cannot hold each of them exactly.
      return static_cast<double>(i);
    }
    case kFloat4:
    case kFloat8:
    case kNumeric: {
      auto res = std::from_chars(text.data(), text.data() + text.size(), v);
      if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
      break;
    }
    default:
      return std::nullopt;
  }
  // NaN and infinities count as no value, as in the hourly summaries.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

kel::Result<Series> Load(const core::Context& ctx, store::Q& q, int64_t tagID, WallTime from,
                         WallTime to) {
  column c;
  {
    auto row = q.QueryRow(ctx, kColumnSQL, {tagID});
    int interval = 0;
    kel::Err e = row.Scan(c.table, c.name, c.type, c.mode, interval, c.unit, c.id, c.rolledUntil,
                          c.ownInterval);
    // No row means that no active column logs the tag, which callers can tell from a failed query.
    if (kel::Is(e, store::NoRows())) return NotStored();
    if (e) return e;
    c.intervalMs = interval;
  }
  if (c.type == "text") return core::E("VALIDATION_FAILED", "Text values cannot be summarised.");

  Series s;
  s.Table = c.table;
  s.Unit = c.unit;
  // A value holds for at most three intervals, so a table logging each 1000 ms leaves a hole after
  // 3000 ms of silence. Columns logging on change get no such limit, because silence there means
  // the value stayed the same.
  if (c.mode == "interval") s.MaxGap = std::chrono::milliseconds(3 * c.intervalMs);

  // Table and column names cannot be bound as query parameters, so they are quoted before they go
  // into the SQL text.
  auto table = store::QuoteIdent("data", c.table);
  if (!table) return table.err();
  auto col = store::QuoteIdent(c.name);
  if (!col) return col.err();
  // The not-skipped condition for a column with an interval of its own, with its
  // parameter appended to args.
  auto notSkipped = [&](store::Args& args) -> kel::Result<std::string> {
    // Call this once the other arguments are in the list, as the condition's parameter takes the
    // next place.
    if (!c.ownInterval) return std::string();
    return store::NotSkippedSQL(c.name, args);
  };

  auto hourEnd = [&](WallTime until) { return std::min(store::HourStart(until), to); };

  // From here on r is the first instant read from raw rows.
  WallTime r = from;
  if (c.rolledUntil) {
    const WallTime R = hourEnd(*c.rolledUntil);
    std::optional<WallTime> oldest;
    // With no raw rows at all, roll-ups serve everything up to R. Otherwise raw reading starts at
    // the first full hour after the oldest row: if that row is from 10:20, hour 10 is incomplete
    // and raw rows start at 11:00, or at R if that is earlier.
    if (kel::Err e = q.QueryRow(ctx, "SELECT min(ts) FROM " + *table).Scan(oldest)) return e;
    if (!oldest)
      r = R;
    else if (from < *oldest)
      r = std::min(R, store::HourStart(*oldest) + std::chrono::hours(1));
    if (r < from) r = from;
  }

  // Uses the same bounds and condition as the later read, so the count also fits as the size to
  // reserve.
  auto countRows = [&](WallTime start) -> kel::Result<int64_t> {
    store::Args args{start, to};
    auto cond = notSkipped(args);
    if (!cond) return cond.err();
    int64_t n = 0;
    if (kel::Err e =
            q.QueryRow(ctx,
                       "SELECT count(*) FROM " + *table + " WHERE ts >= $1 AND ts < $2" + *cond,
                       args)
                .Scan(n))
      return e;
    return n;
  };
  auto n = countRows(r);
  if (!n) return n.err();
  // Too many raw rows: hand the rolled-up hours to the roll-ups and count what is left. Only if
  // that is still too much is the range refused.
  if (*n > kMaxRawRows && c.rolledUntil && *c.rolledUntil > r) {
    r = hourEnd(*c.rolledUntil);
    n = countRows(r);
    if (!n) return n.err();
  }
  if (*n > kMaxRawRows) return tooMany();

  // Expects the time in the first result column and the value in the second. A row without a
  // usable value still becomes a point, because it ends the time the previous value holds.
  auto readRaw = [&](std::string sql, store::Args args) -> kel::Err {
    auto rows = q.Query(ctx, sql, args);
    if (!rows) return rows.err();
    while (rows->Next()) {
      const store::Row& row = rows->Current();
      auto t = row.Get<WallTime>(0);
      if (!t) return t.err();
      s.Points.push_back(Point{*t, ToFloat(row, 1), std::nullopt});
    }
    return rows->Error();
  };

  // Reading starts at the latest roll-up before the range, if there is one, so that the first hour
  // inside has something to be compared with.
  if (r > from) {
    auto rows = q.Query(ctx,
                        "SELECT hour, n, avg, min, max, last, first, rise FROM history_rollups "
                        "WHERE column_id = $1 AND hour < $3 AND hour >= COALESCE("
                        "(SELECT max(hour) FROM history_rollups WHERE column_id = $1 "
                        "AND hour < $2), $2) ORDER BY hour",
                        {c.id, from, r});
    if (!rows) return rows.err();
    while (rows->Next()) {
      WallTime hour;
      Summary sm;
      if (kel::Err e = rows->Scan(hour, sm.N, sm.Avg, sm.Min, sm.Max, sm.Last, sm.First, sm.Rise))
        return e;
      // An interval table logs a sample every interval, so N samples cover N intervals;
      // the first hour of a table that started at 15:59 is a minute, not an hour.
      if (c.mode == "interval" && c.intervalMs > 0 && sm.N > 0)
        sm.Span = std::min<core::Duration>(std::chrono::hours(1),
                                           std::chrono::milliseconds(c.intervalMs) * sm.N);
      s.Points.push_back(Point{hour, sm.Avg, sm});
    }
    if (kel::Err e = rows->Error()) return e;
    s.Points.reserve(s.Points.size() + static_cast<size_t>(*n) + 1);
    // When the roll-ups reach the end of the range there is nothing raw left to read.
    if (r < to) {
      store::Args args{r, to};
      auto cond = notSkipped(args);
      if (!cond) return cond.err();
      if (kel::Err e = readRaw("SELECT ts, " + *col + " FROM " + *table +
                                   " WHERE ts >= $1 AND ts < $2" + *cond + " ORDER BY ts",
                               std::move(args)))
        return e;
    }
    return s;
  }

  // Without roll-ups the seed is the last raw row before the range that is not null. It is read
  // first so that the points stay in time order, and a tag with no earlier row simply gets no
  // seed.
  s.Points.reserve(static_cast<size_t>(*n) + 1);
  {
    store::Args args{r};
    auto cond = notSkipped(args);
    if (!cond) return cond.err();
    if (kel::Err e = readRaw("SELECT ts, " + *col + " FROM " + *table + " WHERE ts < $1 AND " +
                                 *col + " IS NOT NULL" + *cond + " ORDER BY ts DESC LIMIT 1",
                             std::move(args)))
      return e;
  }
  store::Args args{r, to};
  auto cond = notSkipped(args);
  if (!cond) return cond.err();
  if (kel::Err e = readRaw("SELECT ts, " + *col + " FROM " + *table +
                               " WHERE ts >= $1 AND ts < $2" + *cond + " ORDER BY ts",
                           std::move(args)))
    return e;
  return s;
}

}  // namespace kel::aggregate
