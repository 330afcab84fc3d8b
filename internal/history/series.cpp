/*
 * Builds one time-ordered list of points from two stores. Load finds the tag's column, gets from
 * RawStart the instant where raw rows take over, and counts the rows from there before reading
 * any, so that an oversized range is refused early. It then appends the summaries, or one earlier
 * raw value, and after them the raw rows; that order of appending is what keeps the points sorted.
 */
#include "internal/history/series.hpp"

#include <algorithm>

#include "internal/core/core.hpp"
#include "internal/history/value.hpp"

namespace kel::history {

namespace {

kel::Err tooMany() {
  return core::E("VALIDATION_FAILED",
                 "The range holds too many logged rows to summarise at once; choose a "
                 "shorter range.");
}

}  // namespace

kel::Result<aggregate::Series> Load(const core::Context& ctx, store::Q& q, int64_t tagID,
                                    WallTime from, WallTime to) {
  auto src = Find(ctx, q, tagID);
  if (!src) return src.err();
  const Source& c = *src;
  if (c.Type == "text") return core::E("VALIDATION_FAILED", "Text values cannot be summarised.");

  aggregate::Series s;
  s.Table = c.Table;
  s.Unit = c.Unit;
  s.MaxGap = c.MaxGap();

  // Table and column names cannot be bound as parameters, so they are quoted before they go into
  // the SQL text.
  auto table = store::QuoteIdent("data", c.Table);
  if (!table) return table.err();
  auto col = store::QuoteIdent(c.Column);
  if (!col) return col.err();

  // Uses the same LoggedRows condition as readRaw, so the cap applies to the rows that would
  // really be read. LoggedRows may append a parameter, so it has to run after $1 and $2 are in
  // args and before the query.
  auto countRows = [&](WallTime start) -> kel::Result<int64_t> {
    store::Args args{start, to};
    auto cond = LoggedRows(c, args);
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
  auto r = RawStart(ctx, q, c, from, to, Prefer::Raw);
  if (!r) return r.err();
  auto n = countRows(*r);
  if (!n) return n.err();
  // Too many raw rows: let summaries cover as much as they can. With a range from 08:00 and a
  // roll-up until 20:00, the boundary moves from 08:00 to 20:00 and only later rows count. If it
  // cannot move, a second count would change nothing. Exactly kMaxRawRows rows still pass.
  if (*n > kMaxRawRows) {
    auto summarised = RawStart(ctx, q, c, from, to, Prefer::Summaries);
    if (!summarised) return summarised.err();
    if (*summarised > *r) {
      r = summarised;
      n = countRows(*r);
      if (!n) return n.err();
    }
  }
  if (*n > kMaxRawRows) return tooMany();

  // Raw rows of the column before (the latest with a value) or from r on.
  auto readRaw = [&](bool before) -> kel::Err {
    store::Args args{*r};
    if (!before) args.emplace_back(to);
    auto cond = LoggedRows(c, args);
    if (!cond) return cond.err();
    // The row before the range must have a value, since it is the start for "delta". Inside the
    // range, rows without one are kept as points without a value.
    const std::string sql = "SELECT ts, " + *col + " FROM " + *table +
                            (before ? " WHERE ts < $1 AND " + *col + " IS NOT NULL" + *cond +
                                          " ORDER BY ts DESC LIMIT 1"
                                    : " WHERE ts >= $1 AND ts < $2" + *cond + " ORDER BY ts");
    auto rows = q.Query(ctx, sql, args);
    if (!rows) return rows.err();
    while (rows->Next()) {
      const store::Row& row = rows->Current();
      auto t = row.Get<WallTime>(0);
      if (!t) return t.err();
      s.Points.push_back(aggregate::Point{*t, ToFloat(row, 1), std::nullopt});
    }
    return rows->Error();
  };

  // Summaries in front, from the hour before `from` on; else the raw value before it.
  // Either gives "delta" its start.
  if (*r > from) {
    // Starts at the latest summarised hour before from, which may lie several hours back after a
    // logging pause; with no such hour, COALESCE starts at from itself.
    auto rows = q.Query(ctx,
                        "SELECT hour, n, avg, min, max, last, first, rise FROM history_rollups "
                        "WHERE column_id = $1 AND hour < $3 AND hour >= COALESCE("
                        "(SELECT max(hour) FROM history_rollups WHERE column_id = $1 "
                        "AND hour < $2), $2) ORDER BY hour",
                        {c.ColumnID, from, *r});
    if (!rows) return rows.err();
    while (rows->Next()) {
      WallTime hour;
      aggregate::Summary sm;
      if (kel::Err e = rows->Scan(hour, sm.N, sm.Avg, sm.Min, sm.Max, sm.Last, sm.First, sm.Rise))
        return e;
      // An interval table logs a sample every interval, so N samples cover N intervals;
      // the first hour of a table that started at 15:59 is a minute, not an hour.
      if (c.Mode == "interval" && c.IntervalMs > 0 && sm.N > 0)
        sm.Span = std::min<core::Duration>(std::chrono::hours(1),
                                           std::chrono::milliseconds(c.IntervalMs) * sm.N);
      s.Points.push_back(aggregate::Point{hour, sm.Avg, sm});
    }
    if (kel::Err e = rows->Error()) return e;
    s.Points.reserve(s.Points.size() + static_cast<size_t>(*n) + 1);
  } else {
    s.Points.reserve(static_cast<size_t>(*n) + 1);
    if (kel::Err e = readRaw(true)) return e;
  }
  // When the summaries reach to the end of the range, r equals to and no raw row is left to read.
  if (*r < to)
    if (kel::Err e = readRaw(false)) return e;
  return s;
}

}  // namespace kel::history
