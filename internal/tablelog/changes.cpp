// The administrators' data-table changes in their own transactions.
#include "internal/tablelog/changes.hpp"

#include <functional>
#include <optional>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/errors.hpp"
#include "internal/tablelog/tables.hpp"

namespace kel::tablelog {

namespace {

// Runs each change to a definition inside store::InTx, where an error returned from the callback
// rolls everything back and a result leaves through a variable captured by reference.
// SaveDefinition and DeleteDefinition wrap a single call with inOwnTx; RemoveColumn and SetEnabled
// open the transaction themselves because they join several steps. TakeSnapshot works differently:
// it asks the logger first, turns refusals into SNAPSHOT_REFUSED through this helper, and writes
// the audit entry only after the logger reports success.
kel::Err snapshotRefused(std::string_view message) {
  return kel::Err::Of(core::Error("SNAPSHOT_REFUSED", std::string(message)));
}

// fn's result, in a transaction of its own that its error rolls back.
template <class T>
Result<T> inOwnTx(const core::Context& ctx, store::Q& db,
                  const std::function<Result<T>(store::Tx&)>& fn) {
  // Stays empty until fn succeeds, so T needs no default value; the error return below comes
  // before it is read.
  std::optional<T> out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto r = fn(tx);
    if (!r) return r.err();
    out = std::move(*r);
    return {};
  });
  if (e) return e;
  return std::move(*out);
}

// Lets TakeSnapshot tell a failure on a table the logger holds from a request for one it does not
// hold.
bool loaded(const Tables& t, int64_t id) {
  for (const auto& s : t.Status())
    if (s.ID == id) return true;
  return false;
}

}  // namespace

Result<Saved> SaveDefinition(const core::Context& ctx, store::Q& db, std::string_view user,
                             int64_t id, const Request& req) {
  return inOwnTx<Saved>(ctx, db, [&](store::Tx& tx) { return Save(ctx, tx, user, id, req); });
}

Result<std::vector<std::string>> DeleteDefinition(const core::Context& ctx, store::Q& db,
                                                  std::string_view user, int64_t id, bool drop) {
  return inOwnTx<std::vector<std::string>>(
      ctx, db, [&](store::Tx& tx) { return Delete(ctx, tx, user, id, drop); });
}

Result<Saved> RemoveColumn(const core::Context& ctx, store::Q& db, std::string_view user,
                           int64_t id, int64_t columnID) {
  Saved out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto d = DropColumn(ctx, tx, user, id, columnID);
    if (!d) return d.err();
    out.DDL = std::move(*d);
    // Read after the drop and in the same transaction, so the returned table already lacks the
    // column though nothing is committed yet.
    auto t = store::GetDataTable(ctx, tx, id, false);
    if (!t) return t.err();
    out.Table = std::move(*t);
    return {};
  });
  if (e) return e;
  return out;
}

Result<model::DataTable> SetEnabled(const core::Context& ctx, store::Q& db, std::string_view user,
                                    int64_t id, bool on) {
  model::DataTable table;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto u = tx.Exec(ctx, "UPDATE data_tables SET enabled = $2, updated_at = now() WHERE id = $1",
                     {id, on});
    if (!u) return u.err();
    // An UPDATE that matches no row is not an SQL error, so the row count is what reveals an
    // unknown id. Returning here also keeps the audit entry from being written.
    if (u->rowsAffected == 0) return store::NotFound();
    auto t = store::GetDataTable(ctx, tx, id, false);
    if (!t) return t.err();
    table = std::move(*t);
    std::string after;
    core::JsonWriter j(after);
    j.BeginObject().Field("enabled", on).EndObject();
    return store::Audit(ctx, tx, user, on ? "enable" : "disable", "data_table", id, std::nullopt,
                        after);
  });
  if (e) return e;
  return table;
}

kel::Err TakeSnapshot(const core::Context& ctx, store::Q& db, Tables* logger, std::string_view user,
                      int64_t id) {
  if (!logger) return snapshotRefused("Logging is not running");
  kel::Err err = logger->Snapshot(id, user);
  // These refusals are matched before the loaded check, so they keep their own wording whatever
  // Status reports.
  if (Is(err, SwitchedOff()) || Is(err, NoColumns()) || Is(err, LoggingPaused()))
    return snapshotRefused(err.Text());
  if (err && !loaded(*logger, id)) {
    // The logger holds only what it last loaded: ask the store what the table is.
    auto def = store::GetDataTable(ctx, db, id, false);
    if (!def) return def.err();
    // A stored but disabled table gives the same text as the logger's own switched-off refusal; an
    // enabled one that the logger does not hold counts as logging not running.
    if (!def->Enabled) return snapshotRefused(SwitchedOff().Text());
    return snapshotRefused("Logging is not running");
  }
  // The table is loaded, so this is a real failure of the logger and passes through unchanged,
  // without the SNAPSHOT_REFUSED code.
  if (err) return err;
  return store::Audit(ctx, db, user, "snapshot", "data_table", id, std::nullopt, std::nullopt);
}

}  // namespace kel::tablelog
