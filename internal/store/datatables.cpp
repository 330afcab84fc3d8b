// Data-table definitions, the physical tables of schema data, and hour buckets.
#include "internal/store/datatables.hpp"

#include <ctime>

#include "internal/model/json.hpp"
#include "internal/model/jsonread.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/machines_internal.hpp"

namespace kel::store {
namespace {

// scanDataTable reads these columns by position, so a change here needs the same change there. The
// text ends without a space; callers add their own " WHERE" or " ORDER BY".
constexpr std::string_view kTableSelect =
    "SELECT id, name, description, log_mode, interval_ms, retention_days, "
    "rollup_retention_days, options, enabled, created_at, updated_at FROM data_tables";

// Fills everything except t.Columns, which GetDataTable and ListDataTables add from loadColumns.
kel::Err scanDataTable(const Row& r, model::DataTable& t) {
  std::string options;
  if (kel::Err e = r.Scan(t.ID, t.Name, t.Description, t.LogMode, t.IntervalMs, t.RetentionDays,
                          t.RollupRetentionDays, options, t.Enabled, t.CreatedAt, t.UpdatedAt))
    return e;
  // The options arrive as JSON text. A row whose options do not parse fails the whole read, in
  // ListDataTables too, so the error carries the table's name, which the scan above has already
  // filled in.
  auto o = model::FromJSONText<model::LogOptions>(options);
  if (!o) return Err::Wrap(o.err(), "data table {}: options", t.Name);
  t.Options = std::move(*o);
  return {};
}

// The columns of the tables, grouped by table id in sort order.
Result<std::map<int64_t, std::vector<model::Column>>> loadColumns(const core::Context& ctx, Q& q,
                                                                  const std::vector<int64_t>& ids) {
  std::map<int64_t, std::vector<model::Column>> out;
  if (ids.empty()) return out;
  // The left joins keep a column whose tag or machine row is missing; its names then read as ''
  // and its machine id as 0. A NULL interval_ms reads as 0, the reverse of what intervalArg does
  // on writing.
  auto rows = q.Query(
      ctx,
      "SELECT c.data_table_id, c.id, c.tag_id, c.column_name, c.column_type, c.active, "
      "c.sort_order, coalesce(c.interval_ms, 0), coalesce(t.name, ''), coalesce(t.machine_id, 0), "
      "coalesce(m.name, ''), coalesce(t.data_type, ''), coalesce(t.unit, '') "
      "FROM data_table_columns c LEFT JOIN tags t ON t.id = c.tag_id "
      "LEFT JOIN machines m ON m.id = t.machine_id WHERE c.data_table_id = ANY($1) "
      "ORDER BY c.data_table_id, c.sort_order, c.id",
      {ids});
  if (!rows) return rows.err();
  while (rows->Next()) {
    int64_t table = 0;
    model::Column c;
    std::string dataType;
    if (kel::Err e =
            rows->Scan(table, c.ID, c.TagID, c.ColumnName, c.ColumnType, c.Active, c.SortOrder,
                       c.IntervalMs, c.TagName, c.MachineID, c.MachineName, dataType, c.Unit))
      return e;
    c.DataType = decode::DataType(std::move(dataType));
    out[table].push_back(std::move(c));
  }
  // The loop also ends when reading fails. Without this check a broken read would pass for tables
  // with fewer columns.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// Turns a breach of the unique table name into a validation error on the field "name". The rule
// matches by constraint name, so renaming data_tables_name_key in the schema needs the same change
// here.
kel::Err dataTableConflict(kel::Err err) {
  static constexpr UniqueRule kRules[] = {{"data_tables_name_key", "data_tables",
                                           "VALIDATION_FAILED", "name",
                                           "A data table with this name already exists"}};
  return ConflictFromUnique(std::move(err), kRules);
}

// An interval of 0 is stored as NULL and 500 as 500; loadColumns turns the NULL back into 0.
Arg intervalArg(int64_t ms) { return ms == 0 ? Arg(nullptr) : Arg(ms); }

// The greatest ts of a table; none when it is empty or cannot be read. Inside a caller's
// transaction the query runs in a savepoint, so a failure leaves that transaction usable.
std::optional<core::WallTime> lastWrite(const core::Context& ctx, Q& q, const std::string& sql) {
  // max(ts) over an empty table still gives one row, holding NULL, which leaves this unset. An
  // empty table and a failed query therefore look the same to the caller.
  std::optional<core::WallTime> ts;
  auto read = [&](Q& on) -> kel::Err { return on.QueryRow(ctx, sql).Scan(ts); };
  kel::Err e = dynamic_cast<Tx*>(&q) ? InTx(ctx, q, [&](Tx& sp) { return read(sp); }) : read(q);
  if (e) return std::nullopt;
  return ts;
}

}  // namespace

void WriteJSON(core::JsonWriter& w, const TableStats& s) {
  w.BeginObject()
      .Field("name", s.Name)
      .Field("rowCount", s.RowCount)
      .Field("sizeBytes", s.SizeBytes)
      .Key("lastWrite");
  // The key is written in both cases, with null when no last write is known.
  if (s.LastWrite)
    w.String(model::FormatTime(*s.LastWrite));
  else
    w.Null();
  w.EndObject();
}

Result<model::DataTable> GetDataTable(const core::Context& ctx, Q& q, int64_t id, bool lock) {
  // FOR UPDATE holds the row only until the transaction ends, so lock is of use only when q is a
  // transaction that also makes the change. The column rows read below are not locked.
  auto res = q.QueryRow(
      ctx, std::string(kTableSelect) + " WHERE id = $1" + (lock ? " FOR UPDATE" : ""), {id});
  if (kel::Err e = res.Error()) return e;
  if (!res.Found()) return NotFound();
  model::DataTable t;
  if (kel::Err e = scanDataTable(res.Current(), t)) return e;
  auto cols = loadColumns(ctx, q, {id});
  if (!cols) return cols.err();
  if (auto it = cols->find(id); it != cols->end()) t.Columns = std::move(it->second);
  return t;
}

Result<std::vector<model::DataTable>> ListDataTables(const core::Context& ctx, Q& q) {
  std::vector<model::DataTable> out;
  {
    // The block ends the life of rows before loadColumns sends its own query through the same q,
    // which may be a single transaction.
    auto rows = q.Query(ctx, std::string(kTableSelect) + " ORDER BY name");
    if (!rows) return rows.err();
    while (rows->Next()) {
      model::DataTable t;
      if (kel::Err e = scanDataTable(rows->Current(), t)) return e;
      out.push_back(std::move(t));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  // The columns of all tables come with one query and are then handed out by table id, instead of
  // one query per table.
  std::vector<int64_t> ids;
  for (const auto& t : out) ids.push_back(t.ID);
  auto cols = loadColumns(ctx, q, ids);
  if (!cols) return cols.err();
  for (auto& t : out)
    if (auto it = cols->find(t.ID); it != cols->end()) t.Columns = std::move(it->second);
  return out;
}

// Writes the definition row only. t.ID and t.Columns are ignored: the database gives the id, and
// columns go in through InsertColumn with that id.
Result<int64_t> InsertDataTable(const core::Context& ctx, Q& q, const model::DataTable& t) {
  int64_t id = 0;
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO data_tables (name, description, log_mode, interval_ms, "
                          "retention_days, enabled, rollup_retention_days, options) VALUES ($1, "
                          "$2, $3, $4, $5, $6, $7, $8::jsonb) RETURNING id",
                          {t.Name, t.Description, t.LogMode, t.IntervalMs, t.RetentionDays,
                           t.Enabled, t.RollupRetentionDays, model::ToJSON(t.Options)})
                   .Scan(id);
  if (e) return dataTableConflict(e);
  return id;
}

// The parameters are bound by position and differ in order from kTableSelect: enabled is $7, ahead
// of rollup_retention_days as $8. t.Columns is not written.
kel::Err UpdateDataTable(const core::Context& ctx, Q& q, const model::DataTable& t) {
  auto r = q.Exec(ctx,
                  "UPDATE data_tables SET name = $2, description = $3, log_mode = $4, "
                  "interval_ms = $5, retention_days = $6, enabled = $7, "
                  "rollup_retention_days = $8, options = $9::jsonb, updated_at = now() "
                  "WHERE id = $1",
                  {t.ID, t.Name, t.Description, t.LogMode, t.IntervalMs, t.RetentionDays, t.Enabled,
                   t.RollupRetentionDays, model::ToJSON(t.Options)});
  if (!r) return dataTableConflict(r.err());
  return {};
}

Result<int64_t> InsertColumn(const core::Context& ctx, Q& q, int64_t tableID,
                             const model::Column& c) {
  int64_t id = 0;
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO data_table_columns (data_table_id, tag_id, column_name, "
                          "column_type, active, sort_order, interval_ms) VALUES ($1, $2, $3, $4, "
                          "$5, $6, $7) RETURNING id",
                          {tableID, c.TagID, c.ColumnName, c.ColumnType, c.Active, c.SortOrder,
                           intervalArg(c.IntervalMs)})
                   .Scan(id);
  if (e) return e;
  return id;
}

// The column is found by its own id and data_table_id is not touched, so this cannot move it to
// another table.
kel::Err UpdateColumn(const core::Context& ctx, Q& q, const model::Column& c) {
  auto r = q.Exec(ctx,
                  "UPDATE data_table_columns SET tag_id = $2, column_name = $3, column_type = $4, "
                  "active = $5, sort_order = $6, interval_ms = $7 WHERE id = $1",
                  {c.ID, c.TagID, c.ColumnName, c.ColumnType, c.Active, c.SortOrder,
                   intervalArg(c.IntervalMs)});
  if (!r) return r.err();
  // The update succeeds in SQL even when no row has this id; the row count is what tells a missing
  // column.
  if (r->rowsAffected != 1) return NotFound();
  return {};
}

Result<std::vector<int64_t>> TableIDsForTags(const core::Context& ctx, Q& q,
                                             const std::vector<int64_t>& tagIDs) {
  std::vector<int64_t> out;
  if (tagIDs.empty()) return out;
  // A table that logs several of the tags is given once, ids ascending. Inactive columns count as
  // well, since active is not filtered.
  auto rows = q.Query(ctx,
                      "SELECT DISTINCT data_table_id FROM data_table_columns "
                      "WHERE tag_id = ANY($1) ORDER BY 1",
                      {tagIDs});
  if (!rows) return rows.err();
  while (rows->Next()) {
    int64_t id = 0;
    if (kel::Err e = rows->Scan(id)) return e;
    out.push_back(id);
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<std::map<int64_t, TagRef>> TagsByID(const core::Context& ctx, Q& q,
                                           const std::vector<int64_t>& ids) {
  std::map<int64_t, TagRef> out;
  if (ids.empty()) return out;
  // An id without a tag is left out of the map and raises no error, so callers must compare what
  // they asked for with what they got.
  auto rows = q.Query(ctx,
                      fmt::format("SELECT {}, m.name FROM tags t JOIN machines m ON m.id = "
                                  "t.machine_id WHERE t.id = ANY($1)",
                                  kTagColumns),
                      {ids});
  if (!rows) return rows.err();
  while (rows->Next()) {
    TagRef t;
    if (kel::Err e = scanTagRow(rows->Current(), t)) return e;
    // The machine name follows the tag columns, so its zero-based position equals their count.
    // kTagColumns and kTagColumnCount must change together.
    if (kel::Err e = ScanColumn(rows->Current(), kTagColumnCount, t.MachineName)) return e;
    out[t.ID] = std::move(t);
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// The name is bound as a value and compared exactly, case included. A partition in schema data is
// found here too, although PhysicalTables leaves partitions out.
Result<bool> PhysicalTableExists(const core::Context& ctx, Q& q, std::string_view name) {
  bool found = false;
  kel::Err e = q.QueryRow(ctx,
                          "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = "
                          "'data' AND tablename = $1::text)",
                          {name})
                   .Scan(found);
  if (e) return e;
  return found;
}

Result<std::map<std::string, TableStats>> PhysicalTables(const core::Context& ctx, Q& q) {
  struct Entry {
    TableStats stats;
    bool hasTS = false;
  };
  // The catalog is read to its end first; the queries on each single table run only after that
  // cursor is gone.
  std::vector<Entry> tables;
  {
    auto rows = q.Query(
        ctx,
        // A partitioned table is one table: its partitions' rows and sizes are its own,
        // and the partitions are not listed.
        "SELECT c.relname::text, CASE WHEN c.relkind = 'p' THEN COALESCE((SELECT "
        "sum(greatest(p.reltuples, 0)) FROM pg_partition_tree(c.oid) t JOIN pg_class p ON "
        "p.oid = t.relid WHERE t.isleaf), 0) ELSE c.reltuples END::bigint, "
        "CASE WHEN c.relkind = 'p' THEN COALESCE((SELECT sum(pg_total_relation_size(t.relid)) "
        "FROM pg_partition_tree(c.oid) t), 0) ELSE pg_total_relation_size(c.oid) END::bigint, "
        "EXISTS (SELECT 1 FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attname = 'ts' "
        "AND a.attnum > 0 AND NOT a.attisdropped) FROM pg_class c "
        "JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = 'data' AND c.relkind IN ('r', 'p') AND NOT c.relispartition "
        "ORDER BY 1");
    if (!rows) return rows.err();
    while (rows->Next()) {
      Entry e;
      if (kel::Err err = rows->Scan(e.stats.Name, e.stats.RowCount, e.stats.SizeBytes, e.hasTS))
        return err;
      tables.push_back(std::move(e));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  std::map<std::string, TableStats> out;
  for (auto& t : tables) {
    // A table name cannot be a bound parameter, so it goes into the SQL text as a quoted
    // identifier.
    auto ident = QuoteIdent("data", t.stats.Name);
    if (!ident) return ident.err();
    // The catalog's row count is an estimate, and -1 for a table never analyzed on newer servers.
    // An estimate of 3000000 is kept as it is; 250 or -1 is replaced by a real count. A large
    // table without statistics is therefore counted in full.
    if (t.stats.RowCount < 10000) {
      if (kel::Err e = q.QueryRow(ctx, "SELECT count(*) FROM " + *ident).Scan(t.stats.RowCount))
        return e;
    }
    // A table without ts has no known last write (and querying it would fail).
    if (t.hasTS) t.stats.LastWrite = lastWrite(ctx, q, "SELECT max(ts) FROM " + *ident);
    // The key is copied into the map before the assignment moves the stats, so the name is still
    // intact when it is used.
    out[t.stats.Name] = std::move(t.stats);
  }
  return out;
}

kel::Err AuditDDL(const core::Context& ctx, Q& q, std::string_view username, int64_t tableID,
                  std::string_view statement) {
  std::string sql;
  // Detail values are JSON texts, so the statement is stored as a quoted and escaped JSON string;
  // raw SQL would not parse.
  core::AppendJSONString(sql, statement);
  AuditEvent ev;
  ev.UserID = AuditUser(ctx);
  ev.Username = std::string(username);
  ev.Action = "ddl";
  ev.Entity = "data_table";
  ev.EntityID = std::to_string(tableID);
  ev.Details = AuditDetails{{"sql", std::move(sql)}};
  // The entry goes through the caller's q. When that is the transaction running the statement,
  // both are committed or rolled back together.
  return AppendAudit(ctx, q, ev);
}

// Midnight of 1 January 2000 in the process's local time zone, the fixed point HourStart counts
// from. tm_year counts from 1900, hence 100.
core::WallTime HourOrigin() {
  std::tm tm{};
  tm.tm_year = 100;  // 2000
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;  // whatever the zone says for that moment
  const std::time_t t = std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

core::WallTime HourStart(core::WallTime t) {
  const core::WallTime origin = HourOrigin();
  // Counting from local midnight keeps buckets on local hours in zones with a half-hour offset: at
  // +5:30, 10:50 UTC is 16:20 local and gives 10:30 UTC, which is 16:00 local. floor rounds down
  // before the origin too: 20 minutes earlier gives -1 hour, where a plain cast would give 0 and a
  // start after t. A time exactly on the hour is its own start.
  return origin + std::chrono::floor<std::chrono::hours>(t - origin);
}

}  // namespace kel::store
