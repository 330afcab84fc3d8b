/*
 * Deletes expired rows in passes that first roll up the hourly summaries, then archive and delete
 * table by table, and last trim summaries, alarm events and what the hooks cover. Run waits and
 * calls RunOnce; RunOnce and RunEarly take mu_ and share pass(), which fixes one cut-off per table
 * for both archive() and deleteBatch(). The order protects data: a table with summarisable columns
 * loses only rows that are rolled up, and a failed archive keeps its rows. A failed deletion ends
 * the pass with the counts gathered so far.
 */
#include "internal/retention/retention.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/json.hpp"
#include "internal/retention/rollup.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/errors.hpp"
#include "internal/tablelog/clear.hpp"

namespace kel::retention {

using namespace std::chrono;

namespace {

constexpr auto kDefaultFirstDelay = seconds(60);
constexpr auto kEvery = hours(24);
// The early pass never shortens a period below this.
constexpr int64_t kMinEarlyDays = 7;

std::string rowsJSON(const std::map<std::string, int64_t>& rows) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [k, v] : rows) w.Field(k, v);
  w.EndObject();
  return out;
}

// One batch of the oldest kBatchRows rows older than cutOff (with any sharing the last
// one's ts), in a transaction of its own that holds a share lock on the table's
// definition; no rows and the last batch when the table is gone.
Result<tablelog::DeletedBatch> deleteBatch(const core::Context& ctx, tablelog::Pool& db,
                                           int64_t tableID, core::WallTime cutOff) {
  tablelog::DeletedBatch n;
  // Set before the query, so that a table that has vanished ends the caller's loop.
  n.Last = true;
  kel::Err e = inTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // The name is read again by id for each batch, so a rename between batches is followed. FOR
    // SHARE stops others from changing or deleting this row until the batch ends.
    std::string name;
    kel::Err se =
        tx.QueryRow(ctx, "SELECT name FROM data_tables WHERE id = $1 FOR SHARE", {tableID})
            .Scan(name);
    if (kel::Is(se, store::NoRows())) return {};
    if (se) return se;
    auto table = store::QuoteIdent("data", name);
    if (!table) return table.err();
    auto r = tablelog::DeleteOldestRows(ctx, tx, *table, std::nullopt, cutOff, kBatchRows);
    if (!r) return r.err();
    n = *r;
    return {};
  });
  if (e) return e;
  return n;
}

}  // namespace

core::Logger Job::log() const { return Log.With({{"module", "retention"}}); }

const date::time_zone* Job::zone() const {
  if (Loc) return Loc;
  auto z = aggregate::LocalZone();
  return z ? *z : date::locate_zone("UTC");
}

// The days are taken off the local calendar, so a clock change in between alters the real span: in
// Berlin, 7 days before 2024-04-01 12:00 is 2024-03-25 12:00, only 167 hours earlier.
core::WallTime Job::daysBack(int64_t days) const {
  const date::time_zone* z = zone();
  const auto now = date::sys_time<core::Duration>(Clock->Now().time_since_epoch());
  const auto local = z->to_local(now) - date::days(days);
  const auto info = z->get_info(date::floor<seconds>(local));
  core::WallTime t;
  // A local time skipped by the clock change becomes the end of the gap: 02:30 on 2024-03-31 in
  // Berlin gives 03:00. A time that occurs twice takes the first offset, the earlier instant,
  // which keeps more rows.
  if (info.result == date::local_info::nonexistent)
    t = core::WallTime(duration_cast<core::Duration>(info.first.end.time_since_epoch()));
  else
    t = core::WallTime((local - info.first.offset).time_since_epoch());
  // Whole microseconds, as the database keeps them, so that archive and delete agree.
  return time_point_cast<core::Duration>(floor<microseconds>(t));
}

PassResult Job::RunOnce(const core::Context& ctx) {
  // Held for the whole pass. The mutex is not recursive, so a prune hook must not call RunOnce or
  // RunEarly.
  std::lock_guard lk(mu_);
  return pass(ctx, false);
}

PassResult Job::RunEarly(const core::Context& ctx) {
  std::lock_guard lk(mu_);
  PassResult r = pass(ctx, true);
  if (!r.rows.empty())
    log().WarnCtx(ctx, "disk almost full: older rows removed early", {{"rows", rowsJSON(r.rows)}});
  return r;
}

void Job::Run(const core::Context& ctx) {
  const core::Logger l = log();
  core::Duration wait = FirstDelay > core::Duration(0) ? FirstDelay : kDefaultFirstDelay;
  while (Clock->Sleep(ctx, wait)) {
    PassResult r = RunOnce(ctx);
    // Checked before logging, so that a stop is not reported as a failed run.
    if (ctx.Done()) return;
    if (r.err) l.ErrorCtx(ctx, "retention run failed", {{"err", r.err}});
    wait = kEvery;  // counted from the end of the pass
  }
}

PassResult Job::pass(const core::Context& ctx, bool early) {
  const core::Logger l = log();
  PassResult out;
  if (kel::Err e = RollUp(ctx, *DB, Log, Clock->Now())) {
    if (ctx.Done()) return PassResult{{}, e};
    // The pass goes on: the rolled_until check below holds back rows that are not summarised.
    l.ErrorCtx(ctx, "hourly summaries failed before retention", {{"err", e}});
  }
  // Comes before the table list, so it happens even when that cannot be read.
  pruneArchive(ctx);

  auto tables = store::ListDataTables(ctx, *DB);
  if (!tables) return PassResult{{}, tables.err()};

  for (const auto& t : *tables) {
    int64_t period = t.RetentionDays;
    // A period below 1 keeps the rows for ever.
    if (period < 1) continue;
    if (early) {
      // Whole-number arithmetic: 30 days become 22 and 10 become 7. For 7 days, 5 is raised to 7,
      // which is no shorter, so the table is skipped.
      const int64_t shorter = std::max(period * 3 / 4, kMinEarlyDays);
      if (shorter >= period) continue;
      period = shorter;
    }
    core::WallTime cutOff = daysBack(period);

    const bool summarised = std::any_of(t.Columns.begin(), t.Columns.end(),
                                        [](const auto& c) { return Summarisable(c.ColumnType); });
    if (summarised) {
      std::optional<core::WallTime> rolled;
      kel::Err e = DB->QueryRow(ctx, "SELECT rolled_until FROM data_tables WHERE id = $1", {t.ID})
                       .Scan(rolled);
      if (e && !kel::Is(e, store::NoRows())) {
        out.err = e;
        return out;
      }
      if (!rolled) {
        // Nothing is summarised yet, so nothing may go; that is worth a warning only when
        // rows older than the retention are really waiting (not on a table minutes old).
        auto table = store::QuoteIdent("data", t.Name);
        if (!table) {
          out.err = table.err();
          return out;
        }
        bool waiting = false;
        kel::Err we =
            DB->QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM " + *table + " WHERE ts < $1)",
                         {cutOff})
                .Scan(waiting);
        if (we && !kel::Is(we, store::NoRows())) {
          l.WarnCtx(ctx, "retention: reading the oldest rows failed",
                    {{"table", t.Name}, {"err", we}});
          continue;
        }
        if (waiting) l.WarnCtx(ctx, "old rows kept: not summarised yet", {{"table", t.Name}});
        continue;
      }
      // Rows from the mark on are not summarised yet, so an older mark pulls the cut-off back for
      // the archive and the deletion alike.
      if (*rolled < cutOff) cutOff = *rolled;
    }

    if (ArchiveDir) {
      const std::string dir = ArchiveDir(ctx);
      if (!dir.empty()) {
        if (kel::Err e = archive(ctx, dir, t.Name, cutOff)) {
          l.ErrorCtx(ctx, "archive before retention failed; rows kept",
                     {{"table", t.Name}, {"err", e}});
          // Only this table is skipped; the error is logged but does not reach out.err.
          continue;
        }
      }
    }

    // Creates the entry with 0 and, being a reference, keeps the count of finished batches if a
    // later one fails.
    int64_t& deleted = out.rows[t.Name];
    for (;;) {
      auto n = deleteBatch(ctx, *DB, t.ID, cutOff);
      if (!n) {
        out.err = n.err();
        return out;
      }
      deleted += n->Rows;
      if (n->Last) break;
    }
    if (deleted < 1) continue;
    l.InfoCtx(ctx, "old rows deleted",
              {{"table", t.Name}, {"rows", deleted}, {"olderThanDays", period}, {"early", early}});
    if (early) {
      auto table = store::QuoteIdent("data", t.Name);
      kel::Err ve = table.err();
      // Outside a transaction: VACUUM cannot run inside one.
      if (table) {
        auto r = DB->Exec(ctx, "VACUUM " + *table);
        ve = r ? kel::Err() : r.err();
      }
      if (ve)
        l.WarnCtx(ctx, "vacuum after early retention failed", {{"table", t.Name}, {"err", ve}});
    }
  }

  auto summaries = deleteOldRollups(ctx, *DB);
  if (!summaries) {
    out.err = summaries.err();
    return out;
  }
  if (*summaries > 0) {
    out.rows["history_rollups"] = *summaries;
    l.InfoCtx(ctx, "old hourly summaries deleted", {{"rows", *summaries}});
  }

  // Goes by the database's clock, not by Clock.
  auto events = DB->Exec(ctx, "DELETE FROM alarm_events WHERE ts < now() - interval '365 days'");
  if (!events) {
    out.err = events.err();
    return out;
  }
  if (events->rowsAffected > 0) {
    out.rows["alarm_events"] = events->rowsAffected;
    l.InfoCtx(ctx, "old alarm events deleted", {{"rows", events->rowsAffected}});
  }

  // A failing hook does not stop the next. Counts are stored by name, so a hook that reuses a name
  // replaces the earlier count.
  for (const auto& hook : Prune) {
    Pruned p = hook(ctx);
    if (p.err) {
      l.ErrorCtx(ctx, "retention clean-up failed", {{"what", p.name}, {"err", p.err}});
      continue;
    }
    if (p.rows > 0) {
      out.rows[p.name] = p.rows;
      l.InfoCtx(ctx, "old rows deleted", {{"table", p.name}, {"rows", p.rows}});
    }
  }
  return out;
}

}  // namespace kel::retention
