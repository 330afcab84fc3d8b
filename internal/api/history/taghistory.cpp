// Tag history for trends: the source column of a tag, then either the changes (the
// value in force at the start and each change after it) or points thinned to at most
// maxPoints: hourly summaries where raw rows are gone or the spacing is an hour or
// more, then raw rows or database-side bucket averages. Logging gaps become null
// points one millisecond after the point before them.
#include <algorithm>
#include <limits>

#include "internal/api/history/history.hpp"
#include "internal/api/history/history_internal.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/model/jsonread.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/db.hpp"

namespace kel::api {
namespace {

constexpr int64_t kHourMs = 3600000;
constexpr int64_t kNoGap = (int64_t{1} << 62) - 1;

// The column a tag's history is read from.
struct Source {
  std::string table, column, type, logMode;
  int64_t intervalMs = 0, columnID = 0, retentionDays = 0;
  bool ownInterval = false;
  std::optional<core::WallTime> rolledUntil;
};

struct Point {
  int64_t ms;
  std::string value;  // JSON
};

int64_t msOf(core::WallTime t) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(floor<milliseconds>(t.time_since_epoch())).count();
}

int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// ts in Unix milliseconds, rounded to the nearest.
constexpr std::string_view kMs = "round(extract(epoch FROM ts) * 1000)::bigint";

Result<std::optional<Source>> findSource(const core::Context& ctx, store::Q& db, int64_t tag) {
  auto row = db.QueryRow(
      ctx,
      "SELECT t.name, c.column_name, c.column_type, t.log_mode, t.options::text, "
      "t.interval_ms, COALESCE(c.interval_ms, 0), c.id, t.rolled_until, t.retention_days "
      "FROM data_table_columns c JOIN data_tables t ON t.id = c.data_table_id "
      "WHERE c.tag_id = $1 AND c.active ORDER BY t.enabled DESC, t.id LIMIT 1",
      {tag});
  Source s;
  std::string options;
  int64_t tableInterval = 0, own = 0;
  kel::Err e = row.Scan(s.table, s.column, s.type, s.logMode, options, tableInterval, own,
                        s.columnID, s.rolledUntil, s.retentionDays);
  if (kel::Is(e, store::NoRows())) return std::optional<Source>();
  if (e) return e;
  if (s.logMode == "interval") {
    auto o = model::FromJSONText<model::LogOptions>(options);
    if (o && o->HasDeadband()) s.logMode = "on_change";
  }
  s.ownInterval = own > 0;
  s.intervalMs = own > 0 ? own : tableInterval;
  return std::optional<Source>(std::move(s));
}

// Writes one column value of the row as a point value.
std::string cellJSON(std::string_view type, const store::Row& row, int col) {
  std::string out;
  core::JsonWriter j(out);
  writeCell(j, type, row, col);
  return out;
}

}  // namespace

void History::appTagHistory(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  const HistoryAccess* a = access_.load();
  if (!a) return writeError(w, "SERVICE_STARTING", "Pages are not available yet");
  if (!a->HistoryAllowed(writer(r), *id))
    return writeError(w, "FORBIDDEN", "No trend on your pages shows this tag.");
  tagHistory(w, r);
}

void History::tagHistory(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  bool ok = true;
  auto from = timeParam(w, r, "from", ok);
  if (!ok) return;
  auto to = timeParam(w, r, "to", ok);
  if (!ok) return;
  auto maxPoints = intParam(w, r, "maxPoints", 2000, 2, 20000);
  if (!maxPoints) return;
  if (!to) to = srv_.clock().Now();
  if (!from) from = *to - std::chrono::hours(1);
  if (!(*from < *to)) return validationError(w, "from", "from must be before to");
  const bool changes = r.Query("mode") == "changes";

  auto src = findSource(r.ctx, *d_.db, *id);
  if (!src) return srv_.fail(w, r, src.err());
  if (!*src)
    return writeError(w, "NOT_STORED",
                      "This tag is not stored in any data table, so it has no history. Add it "
                      "to a data table to record it.");
  const Source& s = **src;
  auto table = store::QuoteIdent("data", s.table);
  auto col = store::QuoteIdent(s.column);
  if (!table) return srv_.fail(w, r, table.err());
  if (!col) return srv_.fail(w, r, col.err());

  int64_t gapMs = s.logMode == "interval" ? 3 * s.intervalMs : 0;
  const int64_t fromMs = msOf(*from), toMs = msOf(*to);
  std::vector<Point> pts;
  int64_t bucketMs = 0, summaryUntil = 0, summaryBucketMs = 0;
  bool truncated = false;

  auto marker = [&pts] { pts.push_back({pts.back().ms + 1, "null"}); };

  if (changes) {
    const int64_t G = gapMs == 0 ? kNoGap : gapMs;
    std::optional<int64_t> before;
    {
      auto rows = d_.db->Query(r.ctx,
                               "SELECT " + std::string(kMs) + ", " + *col + " FROM " + *table +
                                   " WHERE ts < $1 ORDER BY ts DESC LIMIT 1",
                               {*from});
      if (!rows) return srv_.fail(w, r, rows.err());
      if (rows->Next()) {
        int64_t t = 0;
        if (kel::Err e = store::ScanColumn(rows->Current(), 0, t)) return srv_.fail(w, r, e);
        if (fromMs - t <= G) {
          pts.push_back({fromMs, cellJSON(s.type, rows->Current(), 1)});
          before = t;
        }
      }
      if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
    }
    std::string sql =
        "SELECT ms, gap, v FROM (SELECT " + std::string(kMs) + " AS ms, " + *col + " AS v, lag(" +
        *col + ") OVER w AS pv, lag(" + std::string(kMs) + ") OVER w AS pms, lead(" +
        std::string(kMs) + ") OVER w AS nms, row_number() OVER w AS rn FROM " + *table +
        " WHERE ts >= $1 AND ts < $2 WINDOW w AS (ORDER BY ts)) s, LATERAL (SELECT rn > 1 AND "
        "ms - pms > $3 AS gap) g WHERE rn = 1 OR v IS DISTINCT FROM pv OR gap OR nms - ms > $3 "
        "ORDER BY ms LIMIT $4";
    {
      auto rows = d_.db->Query(r.ctx, sql, {*from, *to, G, *maxPoints + 1});
      if (!rows) return srv_.fail(w, r, rows.err());
      while (rows->Next()) {
        const store::Row& row = rows->Current();
        if (static_cast<int64_t>(pts.size()) >= *maxPoints) {
          truncated = true;
          break;
        }
        int64_t t = 0;
        bool gap = false;
        if (kel::Err e = store::ScanColumn(row, 0, t)) return srv_.fail(w, r, e);
        if (kel::Err e = store::ScanColumn(row, 1, gap)) return srv_.fail(w, r, e);
        if (gap && !pts.empty()) marker();
        pts.push_back({t, cellJSON(s.type, row, 2)});
      }
      if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
    }
    std::optional<int64_t> last;
    {
      auto rows = d_.db->Query(r.ctx,
                               "SELECT " + std::string(kMs) + " FROM " + *table +
                                   " WHERE ts >= $1 AND ts < $2 ORDER BY ts DESC LIMIT 1",
                               {*from, *to});
      if (!rows) return srv_.fail(w, r, rows.err());
      if (rows->Next()) {
        int64_t t = 0;
        if (kel::Err e = store::ScanColumn(rows->Current(), 0, t)) return srv_.fail(w, r, e);
        last = t;
      }
      if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
    }
    if (!last) last = before;
    if (last && toMs - *last > G && !truncated && !pts.empty()) {
      int64_t at = std::max({*last, pts.back().ms, fromMs}) + 1;
      pts.push_back({at, "null"});
    }
  } else {
    core::WallTime M = *from;
    if (s.rolledUntil && s.type != "text") {
      std::optional<core::WallTime> oldest;
      {
        auto rows = d_.db->Query(r.ctx, "SELECT ts FROM " + *table + " ORDER BY ts LIMIT 1", {});
        if (!rows) return srv_.fail(w, r, rows.err());
        if (rows->Next()) {
          core::WallTime t;
          if (kel::Err e = store::ScanColumn(rows->Current(), 0, t)) return srv_.fail(w, r, e);
          oldest = t;
        }
        if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
      }
      core::WallTime L = std::min(*to, *s.rolledUntil);
      if ((toMs - fromMs) / *maxPoints < kHourMs) {
        // No retention pass, not even an early one, deletes rows younger than the
        // table's period or a week, whichever is shorter: a period that starts there
        // before the oldest row starts before logging did, and raw rows alone serve it.
        const auto keptDays = std::chrono::days(std::min<int64_t>(s.retentionDays, 7));
        const bool neverDeleted = s.retentionDays == 0 || srv_.clock().Now() - keptDays <= *from;
        if (neverDeleted || (oldest && !(*from < *oldest)))
          L = *from;
        else if (oldest)
          L = std::min(L, store::HourStart(*oldest) + std::chrono::hours(1));
      }
      M = std::max(*from, L);
    }
    const int64_t mMs = msOf(M);
    if (*from < M) {
      const int64_t S = ceilDiv(toMs - fromMs, *maxPoints);
      summaryBucketMs = std::max<int64_t>(kHourMs, ceilDiv(S, kHourMs) * kHourMs);
      summaryUntil = mMs;
      const int64_t originSec = msOf(store::HourOrigin()) / 1000;
      const int64_t bucketSec = summaryBucketMs / 1000;
      auto rows = d_.db->Query(
          r.ctx,
          "SELECT b * 1000, sum(avg * n) / NULLIF(sum(n), 0), (array_agg(last ORDER BY hour "
          "DESC))[1] FROM (SELECT $2::bigint + floor((extract(epoch FROM hour) - $2::bigint) / "
          "$3::bigint)::bigint * $3::bigint AS b, avg, n, last, hour FROM history_rollups WHERE "
          "column_id = $1 "
          "AND hour > $4 AND hour < $5) s GROUP BY b ORDER BY b",
          {s.columnID, originSec, bucketSec, *from - std::chrono::hours(1), M});
      if (!rows) return srv_.fail(w, r, rows.err());
      while (rows->Next()) {
        const store::Row& row = rows->Current();
        int64_t b = 0;
        std::optional<double> mean, lastValue;
        if (kel::Err e = row.Scan(b, mean, lastValue)) return srv_.fail(w, r, e);
        const int64_t t = std::max(b, fromMs);
        std::string v;
        core::JsonWriter j(v);
        if (s.type == "boolean" && lastValue)
          j.Bool(*lastValue > 0.5);
        else if (s.type != "boolean" && mean)
          j.Double(*mean);
        else
          j.Null();
        if (!pts.empty() && t > pts.back().ms + 2 * summaryBucketMs) marker();
        pts.push_back({t, std::move(v)});
      }
      if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
    }
    if (M < *to) {
      auto count = d_.db->QueryRow(
          r.ctx, "SELECT count(*) FROM " + *table + " WHERE ts >= $1 AND ts < $2", {M, *to});
      int64_t n = 0;
      if (kel::Err e = count.Scan(n)) return srv_.fail(w, r, e);
      const int64_t budget = std::max<int64_t>(2, *maxPoints - static_cast<int64_t>(pts.size()));
      std::string sql;
      store::Args args{M, *to};
      std::string type = s.type;
      if (n > budget) {
        bucketMs = ceilDiv(toMs - fromMs, *maxPoints);
        std::string value = numericType(s.type) ? "avg(" + *col + "::double precision)"
                                                : "(array_agg(" + *col + " ORDER BY ts DESC))[1]";
        if (numericType(s.type)) type = "double precision";
        sql =
            "SELECT floor(extract(epoch FROM ts) * 1000 / $3::bigint)::bigint * $3::bigint AS b, " +
            value + " FROM " + *table + " WHERE ts >= $1 AND ts < $2 GROUP BY b ORDER BY b";
        args.emplace_back(bucketMs);
      } else {
        sql = "SELECT " + std::string(kMs) + ", " + *col + " FROM " + *table +
              " WHERE ts >= $1 AND ts < $2";
        // Rows of the table's faster logging carry nothing of a slower column.
        if (s.ownInterval) {
          sql += " AND (" + *col + " IS NOT NULL OR _quality ? $3)";
          args.emplace_back(s.column);
        }
        sql += " ORDER BY ts";
      }
      if (s.logMode == "interval") gapMs = std::max(3 * s.intervalMs, 2 * bucketMs);
      auto rows = d_.db->Query(r.ctx, sql, args);
      if (!rows) return srv_.fail(w, r, rows.err());
      while (rows->Next()) {
        const store::Row& row = rows->Current();
        int64_t rt = 0;
        if (kel::Err e = store::ScanColumn(row, 0, rt)) return srv_.fail(w, r, e);
        const int64_t t = std::max(rt, mMs);
        if (!pts.empty()) {
          int64_t allowed = gapMs;
          if (summaryUntil != 0 && pts.back().ms < summaryUntil) allowed += summaryBucketMs;
          if (allowed > 0 && t > pts.back().ms + allowed) marker();
        }
        pts.push_back({t, cellJSON(type, row, 1)});
      }
      if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
    }
  }

  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("tagId", *id)
        .Field("table", s.table)
        .Field("column", s.column)
        .Field("from", core::FormatTime(*from))
        .Field("to", core::FormatTime(*to))
        .Field("bucketMs", bucketMs)
        .Field("gapMs", gapMs)
        .Key("points")
        .BeginArray();
    for (const Point& p : pts) j.BeginArray().Int(p.ms).Raw(p.value).EndArray();
    j.EndArray();
    if (summaryUntil != 0) j.Field("summaryUntil", summaryUntil);
    if (summaryBucketMs != 0) j.Field("summaryBucketMs", summaryBucketMs);
    if (truncated) j.Field("truncated", true);
    j.EndObject();
  });
}

}  // namespace kel::api
