/*
 * Builds a trend by running a few SQL statements in turn and appending their rows to one shared
 * result in time order. ReadTrend quotes the names, sets the gap limit, then either lists value
 * changes or splits the range at the time RawStart gives: hourly summaries before it, logged rows
 * from it on. The summary part must run first, because the raw part reads the last point, the
 * point count and the summary bounds it leaves behind. A failed statement drops the whole result.
 */
#include "internal/history/trend.hpp"

#include <algorithm>

#include "internal/core/json.hpp"
#include "internal/history/value.hpp"
#include "internal/store/datatables.hpp"

namespace kel::history {

namespace {

constexpr int64_t kHourMs = 3600000;
// Stands for "no limit" in the comparisons of changes: no distance between two real timestamps in
// milliseconds exceeds it, and it still fits a bigint parameter.
constexpr int64_t kNoGap = (int64_t{1} << 62) - 1;

// ts in Unix milliseconds, rounded to the nearest.
constexpr std::string_view kMs = "round(extract(epoch FROM ts) * 1000)::bigint";

// Rounds down before 1970 too, where a plain cast would round towards zero: -0.5 ms becomes -1,
// not 0.
int64_t msOf(WallTime t) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(floor<milliseconds>(t.time_since_epoch())).count();
}

// Rounds up for a of zero or more and b above zero: ceilDiv(7, 2) is 3 + 1 = 4, ceilDiv(6, 2) is
// 3.
int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::string cellJSON(std::string_view type, const store::Row& row, int col) {
  std::string out;
  core::JsonWriter j(out);
  WriteCell(j, type, row, col);
  return out;
}

// The quoted table and column, and the source.
struct reader {
  const core::Context& ctx;
  store::Q& q;
  const Source& s;
  std::string table, col;
  Trend out;

  // Needs at least one point, since it reads the last one to place the null; callers test for an
  // empty list first.
  void marker() { out.Points.push_back({out.Points.back().Ms + 1, "null"}); }

  // The time (ms) and value of the latest logged row before t; none when there is none.
  kel::Result<std::optional<std::pair<int64_t, std::string>>> before(WallTime t) {
    store::Args args{t};
    // The fixed arguments go in before this call, so $1 keeps its number whatever LoggedRows adds
    // for its condition.
    auto cond = LoggedRows(s, args);
    if (!cond) return cond.err();
    auto rows = q.Query(ctx,
                        "SELECT " + std::string(kMs) + ", " + col + " FROM " + table +
                            " WHERE ts < $1" + *cond + " ORDER BY ts DESC LIMIT 1",
                        args);
    if (!rows) return rows.err();
    std::optional<std::pair<int64_t, std::string>> found;
    if (rows->Next()) {
      int64_t ms = 0;
      if (kel::Err e = store::ScanColumn(rows->Current(), 0, ms)) return e;
      found.emplace(ms, cellJSON(s.Type, rows->Current(), 1));
    }
    if (kel::Err e = rows->Error()) return e;
    return found;
  }

  kel::Err changes(const TrendQuery& tq) {
    const int64_t G = out.GapMs == 0 ? kNoGap : out.GapMs;
    const int64_t fromMs = msOf(tq.From), toMs = msOf(tq.To);
    std::optional<int64_t> inForce;
    {
      auto b = before(tq.From);
      if (!b) return b.err();
      // An older value counts as in force only if its row lies within the gap limit of From. The
      // point moves to From, but inForce keeps the row's own time for the check at the end of the
      // range.
      if (*b && fromMs - (*b)->first <= G) {
        out.Points.push_back({fromMs, std::move((*b)->second)});
        inForce = (*b)->first;
      }
    }
    {
      // One row more than MaxPoints is asked for, so that a further row shows the list was cut.
      store::Args args{tq.From, tq.To, G, tq.MaxPoints + 1};
      auto cond = LoggedRows(s, args);
      if (!cond) return cond.err();
      const std::string ms(kMs);
      // Keeps a row that is the first, differs from the one before, follows a gap or is the last
      // before a gap. The last case puts the null in the right place: with one value logged at 0,
      // 10, 20 and 500 s and a limit of 30 s, the rows at 0, 20 and 500 s come back and the null
      // falls just after 20 s, not after 0. The test rn > 1 makes gap false instead of NULL on the
      // first row.
      std::string sql = "SELECT ms, gap, v FROM (SELECT " + ms + " AS ms, " + col + " AS v, lag(" +
                        col + ") OVER w AS pv, lag(" + ms + ") OVER w AS pms, lead(" + ms +
                        ") OVER w AS nms, row_number() OVER w AS rn FROM " + table +
                        " WHERE ts >= $1 AND ts < $2" + *cond +
                        " WINDOW w AS (ORDER BY ts)) s, LATERAL (SELECT rn > 1 AND "
                        "ms - pms > $3 AS gap) g WHERE rn = 1 OR v IS DISTINCT FROM pv OR gap OR "
                        "nms - ms > $3 ORDER BY ms LIMIT $4";
      auto rows = q.Query(ctx, sql, args);
      if (!rows) return rows.err();
      while (rows->Next()) {
        const store::Row& row = rows->Current();
        if (static_cast<int64_t>(out.Points.size()) >= tq.MaxPoints) {
          out.Truncated = true;
          break;
        }
        int64_t t = 0;
        bool gap = false;
        if (kel::Err e = store::ScanColumn(row, 0, t)) return e;
        if (kel::Err e = store::ScanColumn(row, 1, gap)) return e;
        if (gap && !out.Points.empty()) marker();
        out.Points.push_back({t, cellJSON(s.Type, row, 2)});
      }
      if (kel::Err e = rows->Error()) return e;
    }
    // The latest row needs its own query: rows that repeat a value are left out above, so the last
    // point can be much older than the last logged row.
    std::optional<int64_t> last;
    {
      store::Args args{tq.From, tq.To};
      auto cond = LoggedRows(s, args);
      if (!cond) return cond.err();
      auto rows = q.Query(ctx,
                          "SELECT " + std::string(kMs) + " FROM " + table +
                              " WHERE ts >= $1 AND ts < $2" + *cond + " ORDER BY ts DESC LIMIT 1",
                          args);
      if (!rows) return rows.err();
      if (rows->Next()) {
        int64_t t = 0;
        if (kel::Err e = store::ScanColumn(rows->Current(), 0, t)) return e;
        last = t;
      }
      if (kel::Err e = rows->Error()) return e;
    }
    if (!last) last = inForce;
    // Logging that stopped well before To ends the line with a null. With a value in force from 5
    // s before From and no rows in the range, the maximum is From and the null lands 1 ms after
    // it. After a cut the later rows were not listed, so nothing is added.
    if (last && toMs - *last > G && !out.Truncated && !out.Points.empty()) {
      int64_t at = std::max({*last, out.Points.back().Ms, fromMs}) + 1;
      out.Points.push_back({at, "null"});
    }
    return {};
  }

  // Summary buckets over [from, m).
  kel::Err summaries(const TrendQuery& tq, WallTime m) {
    const int64_t fromMs = msOf(tq.From), toMs = msOf(tq.To);
    // A year over 2000 points needs 15768000 ms per point, which is 4.38 hours and becomes a
    // bucket of 5 hours.
    const int64_t S = ceilDiv(toMs - fromMs, tq.MaxPoints);
    out.SummaryBucketMs = std::max<int64_t>(kHourMs, ceilDiv(S, kHourMs) * kHourMs);
    out.SummaryUntil = msOf(m);
    const int64_t originSec = msOf(store::HourOrigin()) / 1000;
    const int64_t bucketSec = out.SummaryBucketMs / 1000;
    // Each hour's mean is weighted by its n: 10 with n 1 and 20 with n 3 give 70 / 4 = 17.5. The
    // lower bound lies an hour before From so that the hour From falls in is included. Buckets
    // count from a fixed origin, so their edges do not shift with From.
    auto rows = q.Query(
        ctx,
        "SELECT b * 1000, sum(avg * n) / NULLIF(sum(n), 0), (array_agg(last ORDER BY hour "
        "DESC))[1] FROM (SELECT $2::bigint + floor((extract(epoch FROM hour) - $2::bigint) / "
        "$3::bigint)::bigint * $3::bigint AS b, avg, n, last, hour FROM history_rollups WHERE "
        "column_id = $1 AND hour > $4 AND hour < $5) s GROUP BY b ORDER BY b",
        {s.ColumnID, originSec, bucketSec, tq.From - std::chrono::hours(1), m});
    if (!rows) return rows.err();
    while (rows->Next()) {
      const store::Row& row = rows->Current();
      int64_t b = 0;
      std::optional<double> mean, lastValue;
      if (kel::Err e = row.Scan(b, mean, lastValue)) return e;
      const int64_t t = std::max(b, fromMs);
      std::string v;
      core::JsonWriter j(v);
      // A boolean takes the last value of its latest hour, as a mean such as 0.5 has no boolean
      // form.
      if (s.Type == "boolean" && lastValue)
        j.Bool(*lastValue > 0.5);
      else if (s.Type != "boolean" && mean)
        j.Double(*mean);
      else
        j.Null();
      // One missing bucket is tolerated: with 5-hour buckets a step of 10 hours gets no marker,
      // one of 15 hours does.
      if (!out.Points.empty() && t > out.Points.back().Ms + 2 * out.SummaryBucketMs) marker();
      out.Points.push_back({t, std::move(v)});
    }
    return rows->Error();
  }

  // Raw rows, or their averages per bucket when they outnumber the points left, over
  // [m, to).
  kel::Err raw(const TrendQuery& tq, WallTime m) {
    const int64_t fromMs = msOf(tq.From), toMs = msOf(tq.To), mMs = msOf(m);
    int64_t n = 0;
    {
      store::Args args{m, tq.To};
      auto cond = LoggedRows(s, args);
      if (!cond) return cond.err();
      if (kel::Err e =
              q.QueryRow(ctx,
                         "SELECT count(*) FROM " + table + " WHERE ts >= $1 AND ts < $2" + *cond,
                         args)
                  .Scan(n))
        return e;
    }
    // Summary points have used up part of MaxPoints; the floor of 2 keeps the budget positive when
    // they took all of it.
    const int64_t budget =
        std::max<int64_t>(2, tq.MaxPoints - static_cast<int64_t>(out.Points.size()));
    std::string sql;
    store::Args args{m, tq.To};
    std::string type = s.Type;
    if (n > budget) {
      // The width comes from the whole range, not just the raw part: 10 hours over 2000 points
      // give 18000 ms.
      out.BucketMs = ceilDiv(toMs - fromMs, tq.MaxPoints);
      // Must precede LoggedRows, because the statement refers to the width as $3.
      args.emplace_back(out.BucketMs);
      auto cond = LoggedRows(s, args);
      if (!cond) return cond.err();
      std::string value = NumericType(s.Type) ? "avg(" + col + "::double precision)"
                                              : "(array_agg(" + col + " ORDER BY ts DESC))[1]";
      // The averages are double precision whatever the column stores, so the cells must be written
      // as that type.
      if (NumericType(s.Type)) type = "double precision";
      sql = "SELECT floor(extract(epoch FROM ts) * 1000 / $3::bigint)::bigint * $3::bigint AS b, " +
            value + " FROM " + table + " WHERE ts >= $1 AND ts < $2" + *cond +
            " GROUP BY b ORDER BY b";
    } else {
      auto cond = LoggedRows(s, args);
      if (!cond) return cond.err();
      sql = "SELECT " + std::string(kMs) + ", " + col + " FROM " + table +
            " WHERE ts >= $1 AND ts < $2" + *cond + " ORDER BY ts";
    }
    // A limit below two buckets would mark gaps between sparse averages: a 10 s interval with 18 s
    // buckets gives max(30, 36) = 36 s.
    if (s.Mode == "interval") out.GapMs = std::max(3 * s.IntervalMs, 2 * out.BucketMs);
    auto rows = q.Query(ctx, sql, args);
    if (!rows) return rows.err();
    while (rows->Next()) {
      const store::Row& row = rows->Current();
      int64_t rt = 0;
      if (kel::Err e = store::ScanColumn(row, 0, rt)) return e;
      // Averaging buckets align to the Unix epoch, so the first can begin before m; its point
      // moves up to m.
      const int64_t t = std::max(rt, mMs);
      if (!out.Points.empty()) {
        int64_t allowed = out.GapMs;
        // A summary point stands for its whole bucket, so the bucket's width is added. A 1-hour
        // bucket at 11:00 and a raw row at 12:00:05 are 3605 s apart, within 3630 s for a limit of
        // 30 s.
        if (out.SummaryUntil != 0 && out.Points.back().Ms < out.SummaryUntil)
          allowed += out.SummaryBucketMs;
        if (allowed > 0 && t > out.Points.back().Ms + allowed) marker();
      }
      out.Points.push_back({t, cellJSON(type, row, 1)});
    }
    return rows->Error();
  }
};

}  // namespace

kel::Result<Trend> ReadTrend(const core::Context& ctx, store::Q& q, const Source& s,
                             const TrendQuery& tq) {
  auto table = store::QuoteIdent("data", s.Table);
  if (!table) return table.err();
  auto col = store::QuoteIdent(s.Column);
  if (!col) return col.err();
  reader rd{ctx, q, s, std::move(*table), std::move(*col), {}};
  // Set before either path runs, since changes reads it; raw replaces it in interval mode.
  rd.out.GapMs = std::chrono::duration_cast<std::chrono::milliseconds>(s.MaxGap()).count();
  if (tq.Changes) {
    if (kel::Err e = rd.changes(tq)) return e;
    return std::move(rd.out);
  }
  // Coarse trends take the summaries as far as they reach; fine ones only where raw rows
  // are gone.
  const bool coarse = (msOf(tq.To) - msOf(tq.From)) / tq.MaxPoints >= kHourMs;
  auto m = RawStart(ctx, q, s, tq.From, tq.To, coarse ? Prefer::Summaries : Prefer::Raw);
  if (!m) return m.err();
  // The parts meet at m without overlap, and one whose share of the range is empty is skipped.
  if (tq.From < *m)
    if (kel::Err e = rd.summaries(tq, *m)) return e;
  if (*m < tq.To)
    if (kel::Err e = rd.raw(tq, *m)) return e;
  return std::move(rd.out);
}

}  // namespace kel::history
