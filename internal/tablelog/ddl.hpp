// Data-table definitions as administrators send them, their resolution against the
// stored definition and the tags they name, and the DDL that brings a physical table
// in schema data in line with a definition. Pure: no database access, no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/model/datatable.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/tags.hpp"

namespace boost::json {
class value;
}

namespace kel::tablelog {

// One requested column, in table order.
struct ColumnRequest {
  int64_t ID = 0;          // the stored column this entry keeps; 0 for a new column
  int64_t TagID = 0;       // used when ID is 0; with ID set, 0 or the column's own tag
  std::string ColumnName;  // empty: keep the stored name or derive one from the tag
  int64_t IntervalMs = 0;  // the column's own interval; 0 = the table's
};

// A definition as received, with the defaults an absent key keeps.
struct Request {
  std::string Name;
  std::string Description;
  std::string LogMode = "interval";
  int64_t IntervalMs = 1000;
  int64_t RetentionDays = 90;
  int64_t RollupRetentionDays = 0;
  model::LogOptions Options;
  bool Enabled = true;
  std::vector<ColumnRequest> Columns;
};

// Decodes a body over the defaults: a present key replaces its default (also false, 0
// or ""), null and absent keys keep it, unknown keys are ignored. Values of the wrong
// kind are model::Errors at their JSON paths.
Result<Request> DecodeRequest(const boost::json::value& v);
// The same from text; malformed JSON gives the parser's error.
Result<Request> ParseRequest(std::string_view text);

// The tags a definition may name, by id, with their machines' names.
using TagMap = std::map<int64_t, store::TagRef>;

struct Resolved {
  model::DataTable Table;  // use only when Errors is empty
  model::Errors Errors;
};

// Resolves req against the stored definition (null for a new table) and the tags,
// which must hold every tag the request, its options and the stored columns name.
// Always completes and gives every field error found.
Resolved Resolve(const model::DataTable* stored, const TagMap& tags, const Request& req);

// Whether every value of from fits into to without loss.
bool SafeTarget(std::string_view from, std::string_view to);
// The storage type of a column stored as current (empty for a new column) whose tag
// wants wanted.
std::string StorageType(std::string_view current, std::string_view wanted);

// The statement that changes a column's storage type; TYPE_CHANGE_UNSAFE (a
// store::Conflict with details table, column, from, to) when the stored values do not
// fit and empty is false.
Result<std::string> AlterTypeSQL(std::string_view table, std::string_view column,
                                 std::string_view from, std::string_view to, bool empty);
// ALTER TABLE ... DROP COLUMN ...
Result<std::string> DropColumnSQL(std::string_view table, std::string_view column);
// CREATE TABLE and CREATE INDEX of a new definition.
Result<std::vector<std::string>> createSQL(const model::DataTable& t);
// The statements that turn the physical table of stored (null: none yet) into that of
// next, in order: table and index renames, column renames, type changes, added
// columns. Fails only with TYPE_CHANGE_UNSAFE (or a name that cannot be quoted).
Result<std::vector<std::string>> Plan(const model::DataTable* stored, const model::DataTable& next);

// "data"."name"
Result<std::string> PhysicalName(std::string_view table);

}  // namespace kel::tablelog
