// Save, Delete, DropColumn, SyncTagTypes and the DDL runner.
#include "internal/tablelog/manage.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/core/json.hpp"
#include "internal/model/json.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/errors.hpp"

namespace kel::tablelog {

// Changes a table definition, the physical table behind it and the audit log together, inside a
// transaction the caller owns. Save, Delete, DropColumn and SyncTagTypes load the definition with
// its row locked, work out SQL statements and hand them to runDDL, which limits the lock wait and
// logs what ran. Save and SyncTagTypes write definition rows before the DDL; Delete and DropColumn
// remove theirs after it. An error returns at once and leaves earlier writes in place, so the
// caller must roll back on any error.
const std::string_view kBusyMessage =
    "The table is busy (a report or another change is using it), so the change was not made. "
    "Nothing was changed; try again in a moment.";

namespace {

// Gives the refused statement as a JSON object, for example {"sql":"DROP TABLE ..."}; the writer
// escapes the quotes around identifiers.
std::string sqlDetails(std::string_view sql) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Field("sql", sql).EndObject();
  return out;
}

}  // namespace

// The old value is selected ahead of set_config, so previous holds the setting from before the
// change. The third argument, true, limits the new value to the current transaction.
Result<std::string> setLockTimeout(const core::Context& ctx, store::Q& tx) {
  std::string previous, now;
  kel::Err e = tx.QueryRow(ctx,
                           "SELECT current_setting('lock_timeout'), "
                           "set_config('lock_timeout', $1, true)",
                           {fmt::format("{}ms", kDDLLockTimeoutMs)})
                   .Scan(previous, now);
  if (e) return e;
  return previous;
}

kel::Err ddlFailure(const kel::Err& err, std::string_view sql) {
  const store::PgError* pg = As<store::PgError>(err);
  // An error that is not the server's own, such as one raised on the client side, keeps its type
  // for the caller.
  if (!pg) return err;
  if (pg->Code == "55P03")
    return store::NewConflict("DDL_FAILED", "", std::string(kBusyMessage), sqlDetails(sql));
  return store::NewConflict("DDL_FAILED", "", "PostgreSQL refused the table change: " + pg->Message,
                            sqlDetails(sql));
}

kel::Err runDDL(const core::Context& ctx, store::Tx& tx, std::string_view user, int64_t id,
                const std::vector<std::string>& statements) {
  // Returning here also skips the audit entry, so Save can pass an empty plan and only its own
  // "update" is logged.
  if (statements.empty()) return {};
  auto previous = setLockTimeout(ctx, tx);
  if (!previous) return previous.err();
  // Statements run in the order given, since later ones may use names set by earlier ones. After a
  // refusal PostgreSQL rejects further commands in the transaction, so the time-out is not
  // restored on that path.
  for (const auto& sql : statements) {
    auto r = tx.Exec(ctx, sql);
    if (!r) return ddlFailure(r.err(), sql);
  }
  // Without this, whatever the caller runs next in the transaction would still give up on locks
  // after 5000 ms.
  if (kel::Err e =
          tx.QueryRow(ctx, "SELECT set_config('lock_timeout', $1, true)", {*previous}).Error())
    return e;
  // One audit entry covers the whole batch: statements A and B are logged as "A;\nB;".
  std::string joined;
  for (const auto& sql : statements) joined += (joined.empty() ? "" : ";\n") + sql;
  joined += ";";
  return store::AuditDDL(ctx, tx, user, id, joined);
}

Result<Prepared> prepare(const core::Context& ctx, store::Q& q, int64_t id, const Request& req,
                         bool lock) {
  std::vector<int64_t> tagIDs;
  // In a request column, TagID 0 means that no tag is given; in a stored column the same is an
  // empty optional.
  for (const auto& c : req.Columns)
    if (c.TagID != 0) tagIDs.push_back(c.TagID);
  for (int64_t t : req.Options.TagIDs()) tagIDs.push_back(t);
  Prepared p;
  if (id != 0) {
    auto stored = store::GetDataTable(ctx, q, id, lock);
    if (!stored) return stored.err();
    // Tags of stored columns are loaded as well, so Resolve also has those that the request does
    // not mention.
    for (const auto& c : stored->Columns)
      if (c.TagID) tagIDs.push_back(*c.TagID);
    p.Stored = std::move(*stored);
  }
  // unique removes only neighbouring duplicates, so the sort must come first: 7, 3, 7 becomes 3,
  // 7, 7 and then 3, 7.
  std::sort(tagIDs.begin(), tagIDs.end());
  tagIDs.erase(std::unique(tagIDs.begin(), tagIDs.end()), tagIDs.end());
  auto tags = store::TagsByID(ctx, q, tagIDs);
  if (!tags) return tags.err();
  Resolved r = Resolve(p.Stored ? &*p.Stored : nullptr, *tags, req);
  if (!r.Errors.empty()) return model::AsError(std::move(r.Errors));
  p.Next = std::move(r.Table);
  // An unchanged name is not checked, because the table's own physical table would then count as a
  // conflict.
  if (!p.Stored || p.Stored->Name != p.Next.Name) {
    auto exists = store::PhysicalTableExists(ctx, q, p.Next.Name);
    if (!exists) return exists.err();
    if (*exists)
      return store::NewConflict(
          "VALIDATION_FAILED", "name",
          fmt::format("A table {}.{} already exists (it may be a detached table). Choose another "
                      "name.",
                      "data", p.Next.Name));
  }
  // Plan compares the stored definition with the resolved one; a null pointer stands for a new
  // table. p.Stored stays unmodified because Save later logs it as the "before" state.
  auto ddl = Plan(p.Stored ? &*p.Stored : nullptr, p.Next);
  if (!ddl) return ddl.err();
  p.DDL = std::move(*ddl);
  return p;
}

Result<Saved> Save(const core::Context& ctx, store::Tx& tx, std::string_view user, int64_t id,
                   const Request& req) {
  auto p = prepare(ctx, tx, id, req, true);
  if (!p) return p.err();
  model::DataTable& next = p->Next;
  if (id != 0) {
    next.ID = id;
    if (kel::Err e = store::UpdateDataTable(ctx, tx, next)) return e;
  } else {
    auto nid = store::InsertDataTable(ctx, tx, next);
    if (!nid) return nid.err();
    // From here on id is the real one in both branches; the column inserts, the DDL entry and the
    // audit depend on it.
    id = next.ID = *nid;
  }
  // The names' uniqueness is checked once all rows are written, so the new names can be
  // written in any order (swaps included) and no temporary name can meet a user's name.
  constexpr std::string_view kNames = "data_table_columns_data_table_id_column_name_key";
  // PostgreSQL accepts this only for a constraint declared DEFERRABLE, so the schema has to keep
  // that property and this exact name.
  if (auto r = tx.Exec(ctx, fmt::format("SET CONSTRAINTS {} DEFERRED", kNames)); !r) return r.err();
  for (auto& c : next.Columns) {
    if (c.ID != 0) {
      if (kel::Err e = store::UpdateColumn(ctx, tx, c)) return e;
    } else {
      auto cid = store::InsertColumn(ctx, tx, id, c);
      if (!cid) return cid.err();
      c.ID = *cid;
    }
  }
  // Switching back checks the rows written so far, so a remaining duplicate name fails here,
  // before any DDL, and not at commit.
  if (auto r = tx.Exec(ctx, fmt::format("SET CONSTRAINTS {} IMMEDIATE", kNames)); !r)
    return r.err();
  if (kel::Err e = runDDL(ctx, tx, user, id, p->DDL)) return e;
  // No lock is asked for, as this transaction already holds the row it inserted or updated.
  auto back = store::GetDataTable(ctx, tx, id, false);
  if (!back) return back.err();
  std::optional<std::string> before;
  if (p->Stored) before = model::ToJSON(*p->Stored);
  if (kel::Err e = store::Audit(ctx, tx, user, p->Stored ? "update" : "create", "data_table", id,
                                before, model::ToJSON(*back)))
    return e;
  return Saved{std::move(*back), std::move(p->DDL)};
}

Result<std::vector<std::string>> Delete(const core::Context& ctx, store::Tx& tx,
                                        std::string_view user, int64_t id, bool drop) {
  auto t = store::GetDataTable(ctx, tx, id, true);
  if (!t) return t.err();
  std::vector<std::string> ddl;
  if (drop) {
    auto qt = PhysicalName(t->Name);
    if (!qt) return qt.err();
    ddl.push_back("DROP TABLE " + *qt);
    if (kel::Err e = runDDL(ctx, tx, user, id, ddl)) return e;
  }
  // Only the table's row is deleted here. The tests expect its column rows to be gone too, so this
  // relies on the schema to remove them.
  if (auto r = tx.Exec(ctx, "DELETE FROM data_tables WHERE id = $1", {id}); !r) return r.err();
  std::string after;
  {
    core::JsonWriter w(after);
    w.BeginObject().Field("tableDropped", drop).EndObject();
  }
  if (kel::Err e =
          store::Audit(ctx, tx, user, "delete", "data_table", id, model::ToJSON(*t), after))
    return e;
  return ddl;
}

Result<std::vector<std::string>> DropColumn(const core::Context& ctx, store::Tx& tx,
                                            std::string_view user, int64_t id, int64_t columnID) {
  auto t = store::GetDataTable(ctx, tx, id, true);
  if (!t) return t.err();
  // Points into t->Columns, so t must stay unchanged until the audit call below has used col.
  const model::Column* col = nullptr;
  for (const auto& c : t->Columns)
    if (c.ID == columnID) col = &c;
  // The search covers this table's columns only, so the id of another table's column is also not
  // found.
  if (!col) return store::NotFound();
  if (col->Active)
    return store::NewConflict(
        "COLUMN_ACTIVE", "",
        fmt::format("Column {} is still logged. Remove its tag from the table first.",
                    col->ColumnName));
  auto sql = DropColumnSQL(t->Name, col->ColumnName);
  if (!sql) return sql.err();
  std::vector<std::string> ddl{std::move(*sql)};
  if (kel::Err e = runDDL(ctx, tx, user, id, ddl)) return e;
  if (auto r = tx.Exec(ctx, "DELETE FROM data_table_columns WHERE id = $1", {columnID}); !r)
    return r.err();
  std::string after;
  {
    core::JsonWriter w(after);
    w.BeginObject().Field("droppedColumn", col->ColumnName).EndObject();
  }
  // Logged as an "update" of the table, but "before" holds just the dropped column, not the whole
  // definition.
  if (kel::Err e =
          store::Audit(ctx, tx, user, "update", "data_table", id, model::ToJSON(*col), after))
    return e;
  return ddl;
}

kel::Err SyncTagTypes(const core::Context& ctx, store::Tx& tx, std::string_view user,
                      const std::vector<int64_t>& tagIDs) {
  if (tagIDs.empty()) return {};
  auto tables = store::TableIDsForTags(ctx, tx, tagIDs);
  if (!tables) return tables.err();
  if (tables->empty()) return {};
  auto tags = store::TagsByID(ctx, tx, tagIDs);
  if (!tags) return tags.err();
  // Each table gets its own row lock, DDL batch and audit entry. A refusal in a later table still
  // undoes the earlier ones, through the caller's rollback.
  for (int64_t id : *tables) {
    auto t = store::GetDataTable(ctx, tx, id, true);
    if (!t) return t.err();
    auto qt = PhysicalName(t->Name);
    if (!qt) return qt.err();
    std::vector<std::string> ddl;
    for (auto& c : t->Columns) {
      if (!c.Active || !c.TagID) continue;
      auto tag = tags->find(*c.TagID);
      // The map holds only the tags passed in, so columns that log other tags are left alone.
      if (tag == tags->end()) continue;
      const std::string wanted = model::TagColumnType(tag->second);
      // A type the tag cannot be logged in leaves the column as it is.
      if (wanted.empty()) continue;
      const std::string target = StorageType(c.ColumnType, wanted);
      // This comes before the check for values, so a column whose type already suffices keeps it
      // even when empty.
      if (target == c.ColumnType) continue;
      auto qc = store::QuoteIdent(c.ColumnName);
      if (!qc) return qc.err();
      // Rows in which the column is NULL do not count, so a column can be empty in a table full of
      // rows.
      bool hasValues = false;
      if (kel::Err e =
              tx.QueryRow(ctx, fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE {} IS NOT "
                                           "NULL)",
                                           *qt, *qc))
                  .Scan(hasValues))
        return e;
      // For an integer column whose tag now wants real, the target is double precision: a column
      // with values becomes that, an empty one becomes plain real.
      const std::string to = hasValues ? target : wanted;
      // The last argument tells AlterTypeSQL that there are no values to keep. With values present
      // it may refuse, as for text to integer.
      auto sql = AlterTypeSQL(t->Name, c.ColumnName, c.ColumnType, to, !hasValues);
      if (!sql) return sql.err();
      ddl.push_back(std::move(*sql));
      c.ColumnType = to;
      if (kel::Err e = store::UpdateColumn(ctx, tx, c)) return e;
    }
    if (kel::Err e = runDDL(ctx, tx, user, id, ddl)) return e;
  }
  return {};
}

}  // namespace kel::tablelog
