// Record table definitions: the typed columns, options and rules of a table that people
// fill in by hand, their JSON form, who may edit which column, and the definition check.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"

namespace kel::records {

struct Column {
  std::string Key, Label, Type, Unit;
  std::optional<int> Decimals;  // absent: formula results are not rounded
  bool Required = false;
  std::optional<double> Min, Max;
  int MaxLength = 0;  // code points; 0: no limit
  std::vector<std::string> Choices;
  bool Unique = false;
  std::string Default, Formula, Group, EditRole, ViewRole;
  int Width = 0;

  // True when the rank of role reaches the column's view role.
  bool CanView(std::string_view role) const;
  // The label, or the key when the label is empty.
  const std::string& Name() const { return Label.empty() ? Key : Label; }
};

struct Rule {
  std::string Left, Op, Right, Message, Severity;
};

struct Options {
  std::string EditRole;
  bool Approval = false;
  std::string ApproveRole;
  std::vector<std::string> UniqueKey;
  std::vector<Rule> Rules;
};

struct Table {
  int64_t ID = 0;
  std::string Name, Description;
  std::vector<Column> Columns;
  Options Opts;
  core::WallTime CreatedAt{}, UpdatedAt{};

  std::string EditRole() const;
  std::string ApproveRole() const;
  // The first column keyed exactly key.
  const Column* Col(std::string_view key) const;
  bool CanEdit(const Column& c, std::string_view role) const;
};

struct Problem {
  int64_t RowID = 0;
  int Line = 0;
  std::string Field, Code, Message, Severity;
};

// viewer 0, user 1, supervisor 2, admin 3, "none" 99, anything else 0.
int RoleRank(std::string_view role);

// Every problem of the definition, in check order; empty means it may be stored.
std::vector<Problem> CheckDefinition(const Table& t);
// The problems whose severity is not "warning".
std::vector<Problem> Errors(const std::vector<Problem>& problems);

// The seven column types, in order.
const std::vector<std::string_view>& ColumnTypes();
// The words of the six comparisons ("less than" for "<"); empty for an unknown op.
std::string_view OpWord(std::string_view op);

// JSON: readers refuse values of the wrong kind with an error naming the key.
Result<Column> ColumnFromJSON(const boost::json::value& v);
Result<std::vector<Column>> ColumnsFromJSON(const boost::json::value& v);
Result<Options> OptionsFromJSON(const boost::json::value& v);
// id, name, description, columns, options (createdAt and updatedAt are not read).
Result<Table> TableFromJSON(const boost::json::value& v);

void WriteJSON(core::JsonWriter& w, const Column& c);
void WriteJSON(core::JsonWriter& w, const std::vector<Column>& cols);
void WriteJSON(core::JsonWriter& w, const Rule& r);
void WriteJSON(core::JsonWriter& w, const Options& o);
// id, name, description, columns, options, createdAt, updatedAt.
void WriteJSON(core::JsonWriter& w, const Table& t);
void WriteJSON(core::JsonWriter& w, const Problem& p);
void WriteJSON(core::JsonWriter& w, const std::vector<Problem>& ps);

}  // namespace kel::records
