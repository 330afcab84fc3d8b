// Data-table definitions in the store (tables data_tables and data_table_columns), the
// physical tables of schema data as far as their sizes go, the audit record of their
// schema changes, and the hour arithmetic that roll-ups and aggregation share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/model/datatable.hpp"
#include "internal/store/db.hpp"
#include "internal/store/tags.hpp"

namespace kel::store {

// The size of one physical table of schema data.
struct TableStats {
  std::string Name;
  int64_t RowCount = 0;   // exact below 10000 estimated rows, else the planner's estimate
  int64_t SizeBytes = 0;  // with indexes and out-of-line storage
  std::optional<core::WallTime> LastWrite;  // greatest ts; none when unknown
};
void WriteJSON(core::JsonWriter& w, const TableStats& s);

// The table with its columns (a list, possibly empty); NotFound() when none. With lock
// the row stays locked for update until the caller's transaction ends.
Result<model::DataTable> GetDataTable(const core::Context& ctx, Q& q, int64_t id, bool lock);
// All tables by name, each with its columns.
Result<std::vector<model::DataTable>> ListDataTables(const core::Context& ctx, Q& q);
// The new table's id; a taken name is VALIDATION_FAILED on name.
Result<int64_t> InsertDataTable(const core::Context& ctx, Q& q, const model::DataTable& t);
// Writes the fields of table t.ID; an id without a row changes nothing.
kel::Err UpdateDataTable(const core::Context& ctx, Q& q, const model::DataTable& t);
// The new column's id (interval 0 stored as null).
Result<int64_t> InsertColumn(const core::Context& ctx, Q& q, int64_t tableID,
                             const model::Column& c);
// Writes column c.ID (not the table it belongs to); NotFound() when there is none.
kel::Err UpdateColumn(const core::Context& ctx, Q& q, const model::Column& c);
// Ascending distinct ids of the tables with a column (active or not) for any of tagIDs.
Result<std::vector<int64_t>> TableIDsForTags(const core::Context& ctx, Q& q,
                                             const std::vector<int64_t>& tagIDs);
// The tags with these ids and their machines' names; ids without a tag are absent.
Result<std::map<int64_t, TagRef>> TagsByID(const core::Context& ctx, Q& q,
                                           const std::vector<int64_t>& ids);
// Whether schema data holds a table of exactly this name.
Result<bool> PhysicalTableExists(const core::Context& ctx, Q& q, std::string_view name);
// Every ordinary table of schema data by name.
Result<std::map<std::string, TableStats>> PhysicalTables(const core::Context& ctx, Q& q);
// Records a change of a physical table: action "ddl", entity "data_table", details
// {"sql": statement}, the acting user of ctx (WithAuditUser). q must be able to begin
// a transaction (see AppendAudit).
kel::Err AuditDDL(const core::Context& ctx, Q& q, std::string_view username, int64_t tableID,
                  std::string_view statement);

// 2000-01-01 00:00:00 in the server's local time zone (TZ, else /etc/localtime).
core::WallTime HourOrigin();
// The start of t's hour bucket: whole hours of elapsed time counted from HourOrigin
// (toward the past also before it), so buckets start on full local hours and a
// daylight-saving change does not shift them.
core::WallTime HourStart(core::WallTime t);

}  // namespace kel::store
