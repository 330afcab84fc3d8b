// What the history route files share: the table query, the where parameter and the
// cell texts, visible to the tests as plain functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/http.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/json.hpp"
#include "internal/model/datatable.hpp"
#include "internal/reports/where/where.hpp"

namespace kel::store {
class Row;
}

namespace kel::api {

// One entry of a table query's column list (also its JSON in the rows answer).
struct RowColumn {
  int64_t ID = 0;  // 0 for ts
  std::optional<int64_t> TagID;
  std::string Name;
  std::string Type;
  bool Active = true;
};

// A data table, an optional period and its column list (ts first).
struct TableQuery {
  model::DataTable Table;
  std::optional<core::WallTime> From;  // inclusive
  std::optional<core::WallTime> To;    // exclusive
  std::vector<RowColumn> Columns;

  reports::ColumnTypes Types() const;
};

// ts, then every column of the table in its order.
std::vector<RowColumn> RowColumns(const model::DataTable& t);

// SELECT the columns and _quality FROM data.<table> within $1 and $2; no order, no
// limit. Every identifier goes through the store's quoting.
Result<std::string> selectSQL(const TableQuery& q);

// Reads and cleans the where parameter; false when it has answered.
bool whereParam(Response& w, const Request& r, std::vector<reports::WhereCond>& out);

// The CSV text of one database value of the given SQL type (the text PostgreSQL gave).
std::string csvValue(std::string_view type, bool null, std::string_view text);
// The quality map of a _quality value: members with their plain text; none for NULL,
// an empty object or anything else.
std::optional<std::map<std::string, std::string>> qualityMap(bool null, std::string_view json);

// The instant in Unix microseconds (floor).
int64_t unixMicros(core::WallTime t);
core::WallTime fromMicros(int64_t us);

// A value on a numeric column that is not a number, where the operator compares
// numbers: answers 422 on where (kBadFilterValue) and gives false.
bool filterFits(Response& w, const TableQuery& q, const std::vector<reports::WhereCond>& conds);

// A filter value that its column's type cannot hold (SQLSTATE 22P02 or 22003).
bool badFilterValue(const kel::Err& err);
inline constexpr std::string_view kBadFilterValue =
    "A filter value does not fit the type of its column";

}  // namespace kel::api
