// The administrators' data-table changes in their own transactions.
#include "internal/tablelog/changes.hpp"

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/errors.hpp"
#include "internal/tablelog/tables.hpp"

namespace kel::tablelog {

namespace {

kel::Err snapshotRefused(std::string_view message) {
  return kel::Err::Of(core::Error("SNAPSHOT_REFUSED", std::string(message)));
}

bool loaded(const Tables& t, int64_t id) {
  for (const auto& s : t.Status())
    if (s.ID == id) return true;
  return false;
}

}  // namespace

Result<Saved> SaveDefinition(const core::Context& ctx, store::Q& db, std::string_view user,
                             int64_t id, const Request& req) {
  Saved saved;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto s = Save(ctx, tx, user, id, req);
    if (!s) return s.err();
    saved = std::move(*s);
    return {};
  });
  if (e) return e;
  return saved;
}

Result<std::vector<std::string>> DeleteDefinition(const core::Context& ctx, store::Q& db,
                                                  std::string_view user, int64_t id, bool drop) {
  std::vector<std::string> ddl;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto d = Delete(ctx, tx, user, id, drop);
    if (!d) return d.err();
    ddl = std::move(*d);
    return {};
  });
  if (e) return e;
  return ddl;
}

Result<Saved> RemoveColumn(const core::Context& ctx, store::Q& db, std::string_view user,
                           int64_t id, int64_t columnID) {
  Saved out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto d = DropColumn(ctx, tx, user, id, columnID);
    if (!d) return d.err();
    out.DDL = std::move(*d);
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
  if (Is(err, SwitchedOff()) || Is(err, NoColumns()) || Is(err, LoggingPaused()))
    return snapshotRefused(err.Text());
  if (err && !loaded(*logger, id)) {
    // The logger holds only what it last loaded: ask the store what the table is.
    auto def = store::GetDataTable(ctx, db, id, false);
    if (!def) return def.err();
    if (!def->Enabled) return snapshotRefused(SwitchedOff().Text());
    return snapshotRefused("Logging is not running");
  }
  if (err) return err;
  return store::Audit(ctx, db, user, "snapshot", "data_table", id, std::nullopt, std::nullopt);
}

}  // namespace kel::tablelog
