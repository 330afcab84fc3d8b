// ClearRows: TRUNCATE for a whole table, short batches by row address for a period.
#include "internal/tablelog/clear.hpp"

#include <fmt/format.h>

#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/errors.hpp"
#include "internal/tablelog/ddl.hpp"
#include "internal/tablelog/manage.hpp"

namespace kel::tablelog {
namespace {

constexpr std::string_view kDeleteRollups =
    "DELETE FROM history_rollups WHERE column_id IN (SELECT id FROM data_table_columns WHERE "
    "data_table_id = $1)";

void timeOrNull(core::JsonWriter& w, std::string_view key, const std::optional<core::WallTime>& t) {
  w.Key(key);
  if (t)
    w.String(core::FormatTime(*t));
  else
    w.Null();
}

// A lock not obtained within the time-out is the busy refusal; other errors stay.
kel::Err busyOr(const kel::Err& err, std::string_view sql) {
  if (store::SQLState(err) == "55P03") return ddlFailure(err, sql);
  return err;
}

Cleared clearAll(const core::Context& ctx, store::Q& db, std::string_view user, int64_t id) {
  int64_t rows = 0;
  kel::Err err = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // TRUNCATE waits behind any reader of the table, and every insert queues behind it:
    // give up after the same time as a schema change instead of waiting for ever.
    if (auto prev = setLockTimeout(ctx, tx); !prev) return prev.err();
    auto t = store::GetDataTable(ctx, tx, id, true);
    if (!t) return busyOr(t.err(), "");
    auto qt = PhysicalName(t->Name);
    if (!qt) return qt.err();
    const std::string count = "SELECT count(*) FROM " + *qt;
    if (kel::Err e = tx.QueryRow(ctx, count).Scan(rows)) return busyOr(e, count);
    const std::string truncate = "TRUNCATE " + *qt;
    if (auto r = tx.Exec(ctx, truncate); !r) return busyOr(r.err(), truncate);
    if (auto r = tx.Exec(ctx, kDeleteRollups, {id}); !r) return r.err();
    if (auto r = tx.Exec(ctx, "UPDATE data_tables SET rolled_until = NULL WHERE id = $1", {id}); !r)
      return r.err();
    std::string after;
    core::JsonWriter w(after);
    w.BeginObject().Field("table", t->Name).Field("all", true).Field("rows", rows).EndObject();
    return store::Audit(ctx, tx, user, "clear_rows", "data_table", id, std::nullopt, after);
  });
  if (err) return {0, err};
  return {rows, {}};
}

Cleared clearPeriod(const core::Context& ctx, store::Q& db, std::string_view user, int64_t id,
                    std::optional<core::WallTime> from, std::optional<core::WallTime> to) {
  Cleared out;
  std::string name;
  for (;;) {
    if (ctx.Done()) {
      out.Err = ctx.Err();
      return out;
    }
    DeletedBatch batch;
    kel::Err err = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
      // A shared lock on the definition: it cannot change or go during the batch, while
      // the row sink's copies (which take the same lock) interleave with the batches.
      if (kel::Err e =
              tx.QueryRow(ctx, "SELECT name FROM data_tables WHERE id = $1 FOR SHARE", {id})
                  .Scan(name))
        return Is(e, store::NoRows()) ? store::NotFound() : e;
      auto qt = PhysicalName(name);
      if (!qt) return qt.err();
      auto r = DeleteOldestRows(ctx, tx, *qt, from, to, kClearBatch);
      if (!r) return r.err();
      batch = *r;
      return {};
    });
    if (err) {
      out.Err = err;
      return out;
    }
    out.Rows += batch.Rows;
    if (batch.Last) break;
  }
  out.Err = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (auto r = tx.Exec(ctx,
                         std::string(kDeleteRollups) +
                             " AND ($2::timestamptz IS NULL OR hour > $2::timestamptz - interval "
                             "'1 hour') AND ($3::timestamptz IS NULL OR hour < $3)",
                         {id, from, to});
        !r)
      return r.err();
    auto mark =
        from ? tx.Exec(ctx,
                       "UPDATE data_tables SET rolled_until = $2 WHERE id = $1 AND "
                       "rolled_until > $2",
                       {id, store::HourStart(*from)})
             : tx.Exec(ctx, "UPDATE data_tables SET rolled_until = NULL WHERE id = $1", {id});
    if (!mark) return mark.err();
    std::string after;
    core::JsonWriter w(after);
    w.BeginObject().Field("table", name);
    timeOrNull(w, "from", from);
    timeOrNull(w, "to", to);
    w.Field("rows", out.Rows).EndObject();
    return store::Audit(ctx, tx, user, "clear_rows", "data_table", id, std::nullopt, after);
  });
  return out;
}

}  // namespace

Result<DeletedBatch> DeleteOldestRows(const core::Context& ctx, store::Q& q, std::string_view table,
                                      std::optional<core::WallTime> from,
                                      std::optional<core::WallTime> to, int64_t limit) {
  // b is the ts of the limit-th row of the period; without one the rest of the period
  // goes. Rows sharing b go with it, so every batch moves past at least one ts.
  constexpr std::string_view kPeriod =
      "($1::timestamptz IS NULL OR ts >= $1) AND ($2::timestamptz IS NULL OR ts < $2)";
  const std::string sql = fmt::format(
      "WITH b AS (SELECT ts FROM {0} WHERE {1} ORDER BY ts OFFSET $3 LIMIT 1), "
      "d AS (DELETE FROM {0} WHERE {1} AND ts <= COALESCE((SELECT ts FROM b), 'infinity') "
      "RETURNING 1) SELECT (SELECT count(*) FROM d), NOT EXISTS (SELECT 1 FROM b)",
      table, kPeriod);
  DeletedBatch out;
  if (kel::Err e = q.QueryRow(ctx, sql, {from, to, std::max<int64_t>(limit, 1) - 1})
                       .Scan(out.Rows, out.Last))
    return e;
  return out;
}

const kel::Err& BadPeriod() {
  static const kel::Err e = kel::Err::New("the start of the period must be before its end");
  return e;
}

Cleared ClearRows(const core::Context& ctx, store::Q& db, std::string_view user, int64_t id,
                  std::optional<core::WallTime> from, std::optional<core::WallTime> to) {
  if (from && to && !(*from < *to)) return {0, BadPeriod()};
  if (!from && !to) return clearAll(ctx, db, user, id);
  return clearPeriod(ctx, db, user, id, from, to);
}

}  // namespace kel::tablelog
