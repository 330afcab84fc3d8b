// Data tables: user-defined historian tables, one PostgreSQL table each with one column
// per logged tag. The records of a definition, the column type a tag is logged in, the
// default column name and the checks of a definition's fields, options and names.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/decode/datatype.hpp"
#include "internal/model/errors.hpp"
#include "internal/model/model.hpp"

namespace kel::model {

// Logging options, stored as one JSON object. Zero, empty and unset values are left out
// of the JSON form.
struct LogOptions {
  double DeadbandAbs = 0;
  double DeadbandPct = 0;
  int64_t HeartbeatMs = 0;  // 0 = none
  std::optional<int64_t> FastTagID;
  int64_t FastIntervalMs = 0;
  std::optional<int64_t> TriggerTagID;
  std::string TriggerOp;  // "=", "!=", "<", ">", "<=", ">=", "range" or "change"
  std::string TriggerValue;
  std::string TriggerValue2;
  bool TriggerOnBatch = false;
  bool TriggerOnShift = false;
  std::vector<int64_t> ScheduleDays;  // 0 (Sunday) to 6 (Saturday)
  std::string ScheduleFrom;           // "07:00"
  std::string ScheduleTo;
  std::optional<int64_t> InterlockTagID;

  // DeadbandAbs or DeadbandPct above 0.
  bool HasDeadband() const noexcept { return DeadbandAbs > 0 || DeadbandPct > 0; }
  // The fast, trigger and interlock tag ids that are set, in this order.
  std::vector<int64_t> TagIDs() const;

  bool operator==(const LogOptions&) const = default;
};

struct Column {
  int64_t ID = 0;
  std::optional<int64_t> TagID;  // none once the tag is gone
  std::string ColumnName;
  std::string ColumnType;  // PostgreSQL type
  bool Active = false;
  int64_t SortOrder = 0;
  int64_t IntervalMs = 0;  // 0 = the table's
  // Filled from the tag on reads.
  std::string TagName;
  int64_t MachineID = 0;
  std::string MachineName;
  decode::DataType DataType;
  std::string Unit;

  bool operator==(const Column&) const = default;
};

struct DataTable {
  int64_t ID = 0;
  std::string Name;  // also the name of its PostgreSQL table
  std::string Description;
  std::string LogMode;  // "interval", "on_change", "trigger" or "hybrid"
  int64_t IntervalMs = 0;
  int64_t RetentionDays = 0;        // 0 keeps rows for ever
  int64_t RollupRetentionDays = 0;  // 0 keeps roll-ups for ever
  LogOptions Options;
  bool Enabled = false;
  std::chrono::system_clock::time_point CreatedAt{};  // core::WallTime
  std::chrono::system_clock::time_point UpdatedAt{};
  std::vector<Column> Columns;

  bool operator==(const DataTable&) const = default;
};

// The PostgreSQL type a value of this data type is logged in; empty for an unknown type.
std::string ColumnType(const decode::DataType& dataType, bool scaled);
// ColumnType of the tag's type, scaled as the codec's Spec says.
std::string TagColumnType(const Tag& tag);
// "machine_tag" or "tag", lower-cased with every "-" turned into "_"; not checked.
std::string DefaultColumnName(std::string_view machine, std::string_view tag, bool withMachine);
// Whether a name is one of the words that may name neither a table nor a column.
bool Reserved(std::string_view name);

// The table's own fields and options; columns are not looked at.
Errors ValidateDataTableFields(const DataTable& t);
// The options, under "options.<key>".
Errors validateLogOptions(std::string_view logMode, const LogOptions& o);
// A column name reported under field; at most one failure.
Errors ValidateColumnName(std::string_view name, std::string_view field);

}  // namespace kel::model
