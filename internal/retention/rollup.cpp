#include "internal/retention/rollup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "internal/store/datatables.hpp"
#include "internal/store/errors.hpp"

namespace kel::retention {

using namespace std::chrono;

namespace {

constexpr auto kChunk = hours(24);
constexpr auto kLookBack = hours(24);
constexpr auto kFirstPass = seconds(30);
constexpr auto kAfterHour = minutes(62);

core::Logger withModule(const core::Logger& log) { return log.With({{"module", "retention"}}); }

// The summaries of [from, to) of the table as one SELECT of column_id, hour, n, avg, min,
// max, last, first and rise, with from, to, the hour origin and the column ids as its
// parameters in args; empty when no column is summarised. Takes a share lock on the
// table's definition for tx; found is false when the table is gone.
kel::Result<std::string> summariesSQL(const core::Context& ctx, store::Tx& tx, int64_t tableID,
                                      core::WallTime from, core::WallTime to, store::Args& args,
                                      bool& found) {
  std::string name;
  kel::Err e = tx.QueryRow(ctx, "SELECT name FROM data_tables WHERE id = $1 FOR SHARE", {tableID})
                   .Scan(name);
  found = !kel::Is(e, store::NoRows());
  if (!found) return std::string();
  if (e) return e;

  args = {from, to, store::HourOrigin()};
  std::string values;
  auto rows = tx.Query(ctx,
                       "SELECT id, column_name, column_type FROM data_table_columns "
                       "WHERE data_table_id = $1 ORDER BY id",
                       {tableID});
  if (!rows) return rows.err();
  while (rows->Next()) {
    int64_t id = 0;
    std::string col, type;
    if (kel::Err se = rows->Scan(id, col, type)) return se;
    if (!Summarisable(type)) continue;
    auto q = store::QuoteIdent(col);
    if (!q) return q.err();
    args.emplace_back(id);
    if (!values.empty()) values += ", ";
    values += fmt::format("(${}::bigint, {}{}::double precision)", args.size(), *q,
                          type == "boolean" ? "::integer" : "");
  }
  if (kel::Err re = rows->Error()) return re;
  if (values.empty()) return std::string();
  auto table = store::QuoteIdent("data", name);
  if (!table) return table.err();
  // NaN equals NaN in PostgreSQL, so NOT IN leaves out NaN and both infinities. rise is
  // the counter increase inside the hour, each sample against the one before it: a fall
  // to a positive value is a restart from zero and counts that value.
  return "SELECT column_id, hour, count(*) AS n, avg(val) AS avg, min(val) AS min, "
         "max(val) AS max, (array_agg(val ORDER BY ts DESC))[1] AS last, "
         "(array_agg(val ORDER BY ts))[1] AS first, "
         "sum(CASE WHEN prev IS NULL THEN 0 WHEN val >= prev THEN val - prev "
         "WHEN val > 0 THEN val ELSE 0 END) AS rise FROM ("
         "SELECT v.column_id, date_bin('1 hour', t.ts, $3) AS hour, t.ts, v.val, "
         "lag(v.val) OVER (PARTITION BY v.column_id, date_bin('1 hour', t.ts, $3) "
         "ORDER BY t.ts) AS prev FROM " +
         *table + " t CROSS JOIN LATERAL (VALUES " + values +
         ") AS v(column_id, val) WHERE t.ts >= $1 AND t.ts < $2 AND v.val IS NOT NULL AND "
         "v.val NOT IN ('NaN', 'Infinity', '-Infinity')) s GROUP BY column_id, hour";
}

// Summarises [from, to) of the table in tx, and moves the table's mark to `to` in the
// same transaction: a late insert that moves the mark back (the row sink's replay)
// waits for this transaction's share lock and then sees the new mark, so that its
// hours are recomputed by the next pass. found is false when the table is gone.
kel::Err rollUpChunk(const core::Context& ctx, store::Tx& tx, int64_t tableID, core::WallTime from,
                     core::WallTime to, bool& found) {
  store::Args args;
  auto select = summariesSQL(ctx, tx, tableID, from, to, args, found);
  if (!select) return select.err();
  if (!found) return {};
  if (!select->empty()) {
    const std::string sql =
        "INSERT INTO history_rollups (column_id, hour, n, avg, min, max, last, first, rise) " +
        *select +
        " ON CONFLICT (column_id, hour) DO UPDATE SET n = EXCLUDED.n, avg = EXCLUDED.avg, "
        "min = EXCLUDED.min, max = EXCLUDED.max, last = EXCLUDED.last, "
        "first = EXCLUDED.first, rise = EXCLUDED.rise";
    if (auto r = tx.Exec(ctx, sql, args); !r) return r.err();
  }
  auto r =
      tx.Exec(ctx, "UPDATE data_tables SET rolled_until = greatest(rolled_until, $2) WHERE id = $1",
              {tableID, to});
  return r ? kel::Err() : r.err();
}

// Summaries written before an hour kept its first sample and counter rise get both from
// the hour's rows while all of them are still there (as many samples as the summary
// counted), so that a counter's increase reads the same from the summary as from the
// rows. An hour whose rows are partly gone keeps its summary as it is.
kel::Err fillRises(const core::Context& ctx, tablelog::Pool& db, int64_t tableID,
                   core::WallTime earliest) {
  std::vector<core::WallTime> hours;
  {
    auto rows = db.Query(ctx,
                         "SELECT DISTINCT r.hour FROM history_rollups r JOIN data_table_columns "
                         "c ON c.id = r.column_id WHERE c.data_table_id = $1 AND r.first IS NULL "
                         "AND r.hour >= $2 ORDER BY 1",
                         {tableID, store::HourStart(earliest)});
    if (!rows) return rows.err();
    while (rows->Next()) {
      core::WallTime h;
      if (kel::Err e = rows->Scan(h)) return e;
      hours.push_back(h);
    }
    if (kel::Err e = rows->Error()) return e;
  }
  // Runs of consecutive hours, at most a chunk each.
  for (size_t i = 0; i < hours.size();) {
    const core::WallTime from = hours[i];
    core::WallTime to = from + std::chrono::hours(1);
    for (++i; i < hours.size() && hours[i] == to && to - from < kChunk; ++i)
      to += std::chrono::hours(1);
    bool found = true;
    kel::Err e = inTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
      store::Args args;
      auto select = summariesSQL(ctx, tx, tableID, from, to, args, found);
      if (!select) return select.err();
      if (!found || select->empty()) return {};
      auto r =
          tx.Exec(ctx,
                  "UPDATE history_rollups r SET first = s.first, rise = s.rise FROM (" + *select +
                      ") s WHERE r.column_id = s.column_id AND r.hour = s.hour AND "
                      "r.first IS NULL AND r.n = s.n",
                  args);
      return r ? kel::Err() : r.err();
    });
    if (e) return e;
    if (!found) return {};
  }
  return {};
}

}  // namespace

kel::Err inTx(const core::Context& ctx, tablelog::DB& db,
              const std::function<kel::Err(store::Tx&)>& fn) {
  auto tx = db.Begin(ctx);
  if (!tx) return tx.err();
  if (kel::Err e = fn(**tx)) {
    // The rollback runs even when ctx has ended.
    auto [rctx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), seconds(5));
    (void)(*tx)->Rollback(rctx);
    cancel();
    return e;
  }
  return (*tx)->Commit(ctx);
}

bool Summarisable(std::string_view columnType) {
  return !columnType.empty() && columnType != "text";
}

kel::Err rollUpTable(const core::Context& ctx, tablelog::Pool& db, int64_t tableID,
                     core::WallTime end) {
  std::string name;
  std::optional<core::WallTime> rolled;
  kel::Err e =
      db.QueryRow(ctx, "SELECT name, rolled_until FROM data_tables WHERE id = $1", {tableID})
          .Scan(name, rolled);
  if (kel::Is(e, store::NoRows())) return {};
  if (e) return e;

  auto table = store::QuoteIdent("data", name);
  if (!table) return table.err();
  std::optional<core::WallTime> earliest;
  if (kel::Err me = db.QueryRow(ctx, "SELECT min(ts) FROM " + *table).Scan(earliest)) return me;
  if (!earliest) {
    auto r = db.Exec(
        ctx, "UPDATE data_tables SET rolled_until = greatest(rolled_until, $2) WHERE id = $1",
        {tableID, end});
    return r ? kel::Err() : r.err();
  }

  core::WallTime start;
  if (!rolled) {
    start = store::HourStart(*earliest);
  } else {
    const core::WallTime h = store::HourStart(*earliest);
    const core::WallTime firstFull = h == *earliest ? h : h + hours(1);
    start = std::min(*rolled, std::max(firstFull, *rolled - kLookBack));
  }

  while (start < end) {
    const core::WallTime chunkEnd = std::min(start + kChunk, end);
    bool found = true;
    kel::Err ce = inTx(ctx, db, [&](store::Tx& tx) {
      return rollUpChunk(ctx, tx, tableID, start, chunkEnd, found);
    });
    if (ce) return ce;
    if (!found) return {};
    start = chunkEnd;
  }
  return fillRises(ctx, db, tableID, *earliest);
}

kel::Err RollUp(const core::Context& ctx, tablelog::Pool& db, core::Logger log,
                core::WallTime now) {
  const core::Logger l = withModule(log);
  auto tables = store::ListDataTables(ctx, db);
  if (!tables) return tables.err();
  const core::WallTime end = store::HourStart(now);
  std::vector<kel::Err> errs;
  for (const auto& t : *tables) {
    kel::Err e = rollUpTable(ctx, db, t.ID, end);
    if (!e) continue;
    if (ctx.Done()) return ctx.Err();
    l.ErrorCtx(ctx, "hourly summaries failed", {{"table", t.Name}, {"err", e}});
    errs.push_back(kel::Err::Wrap(e, t.Name));
  }
  return kel::Err::Join(std::move(errs));
}

Result<int64_t> deleteOldRollups(const core::Context& ctx, tablelog::Pool& db) {
  auto r = db.Exec(ctx,
                   "DELETE FROM history_rollups r USING data_table_columns c, data_tables t "
                   "WHERE r.column_id = c.id AND c.data_table_id = t.id AND "
                   "t.rollup_retention_days > 0 AND "
                   "r.hour < now() - make_interval(days => t.rollup_retention_days)");
  if (!r) return r.err();
  return r->rowsAffected;
}

void RollupJob::Run(const core::Context& ctx) const {
  const core::Logger l = withModule(Log);
  core::Duration wait = kFirstPass;
  while (Clock->Sleep(ctx, wait)) {
    if (kel::Err e = RollUp(ctx, *DB, Log, Clock->Now()); e && !ctx.Done())
      l.ErrorCtx(ctx, "hourly summaries failed", {{"err", e}});
    if (ctx.Done()) return;
    const core::WallTime ended = Clock->Now();
    wait = store::HourStart(ended) + kAfterHour - ended;  // at once when already past
  }
}

}  // namespace kel::retention
