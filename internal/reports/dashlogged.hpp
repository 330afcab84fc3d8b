// Logged data-table rows for the widgets of a printed report dashboard: the filter
// conditions of a table, the bounded read of one time window, the cell rules, the
// shaping of a row table (calculated columns, order, texts, groups, sums) and the data
// of the XY graph. Drawing lives with the painters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/dashboards/dashboards.hpp"
#include "internal/reports/cells.hpp"
#include "internal/reports/where/where.hpp"
#include "internal/store/db.hpp"

namespace boost::json {
class object;
}  // namespace boost::json

namespace kel::core {
class JsonFields;
}

namespace kel::reports {

// A person's choice for one dashboard filter: the value always replaces the filter's,
// the operator only when not empty.
struct FilterChoice {
  std::string op{};
  std::string value{};
};

// What the row reads of one render take from its document. ctx and q are borrowed.
struct rowSource {
  const core::Context* ctx = nullptr;
  store::Q* q = nullptr;
  const date::time_zone* loc = nullptr;  // null: UTC
  std::vector<dashboards::Filter> filters{};
  std::map<std::string, FilterChoice, std::less<>> choices{};
  std::vector<WhereCond> screen{};
};

// The parts of a comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> splitList(std::string_view s);
// The conditions that apply to one data table.
std::vector<WhereCond> conds(const rowSource& src, int64_t tableID);
// The document's filter summary, parts joined by "; "; empty when none is active.
std::string filterText(const rowSource& src);
// The screen conditions that a read of one of the tables applies: those on a column no
// table has, or with an operator the SQL does not know, are left out. Tables that cannot
// be read count as having no columns.
std::vector<WhereCond> appliedScreen(const rowSource& src, const std::set<int64_t>& tables);

// Rows as read: names ("ts" first, then the chosen columns in table order), the SQL
// type of each, one cell per name in every row.
struct Logged {
  std::vector<std::string> names{};
  std::vector<std::string> types{};
  std::vector<std::vector<Cell>> rows{};
};

// The rows stamped in [from, to) under the table's conditions, at most limit, oldest or
// newest first. columns empty: every column.
kel::Result<Logged> readLogged(const rowSource& src, int64_t tableID,
                               const std::vector<std::string>& columns, core::WallTime from,
                               core::WallTime to, int64_t limit, bool ascending);

struct cellRule {
  std::string column{}, op{}, value{}, value2{}, text{}, bg{}, fg{};
  bool bold = false;
  bool matches(const Cell& v) const;
};

// The first rule on the column (or "*") that matches v; null for none.
const cellRule* firstRule(const std::vector<cellRule>& rules, std::string_view column,
                          const Cell& v);

// The text of one logged value: nothing empty, booleans "1"/"0", floats with the
// decimals, instants "YYYY-MM-DD HH:MM:SS" in loc, others their plain text.
std::string cellText(const Cell& v, int decimals, const date::time_zone* loc);

// The newest value of one column in the window [from, to) as text; empty without a
// table, column, rows or on a failed read. An unknown column gives the row's time.
std::string columnValue(const rowSource& src, int64_t tableID, std::string_view column,
                        int decimals, core::WallTime from, core::WallTime to);

// ---- row tables ----

struct calcColumn {
  std::string name{}, formula{};
};

struct headerGroup {
  std::string label{};
  std::vector<std::string> columns{};
};

// The settings of a row table (and what the other logged-row widgets share).
struct tableProps {
  int64_t tableId = 0;
  std::vector<std::string> columns{};
  bool hideTime = false;
  std::map<std::string, std::string, std::less<>> columnLabels{};
  std::vector<headerGroup> headerGroups{};
  std::vector<cellRule> cellRules{};
  std::string sortBy{};
  bool sortDesc = false;
  bool distinct = false;
  std::optional<int> decimals{};
  std::map<std::string, colStyle, std::less<>> colStyles{};
  std::vector<calcColumn> calcColumns{};
  std::string groupBy{};
  std::map<std::string, std::string, std::less<>> totals{};
  // Drawing of the row table.
  int64_t rowLimit = 0;
  std::string font{}, align{}, headerColor{}, headerTextColor{}, stripeColor{};
  double textSize = 0;
};

// The settings in a widget's raw props; unknown keys are ignored, a key of the wrong
// type keeps its zero value, props that do not parse give the defaults.
tableProps readTableProps(std::string_view props);
// The same from props already parsed.
tableProps readTableProps(const boost::json::object& props);

// The cell settings the row table's columns and the static table's cells share, read
// alike by both: decimals under k (clamped to what a format can show), a number format
// and a click action.
void readDecimals(core::JsonFields& f, std::string_view k, std::optional<int>& out);
dataFormat readFormat(core::JsonFields& f);
cellEvent readEvent(core::JsonFields& f);

// A formula over one row's cells by column name (the static tables' language).
using rowFormulaFn =
    std::function<Cell(std::string_view formula, const std::map<std::string, Cell>& row)>;

struct tableItem {
  std::string kind{};  // group, row, subtotal, total
  std::vector<Cell> raw{};
  std::vector<std::string> texts{};
  std::string label{};
};

// Calculated columns appended (type "calc"); a later formula sees earlier results.
Logged withCalc(const Logged& in, const tableProps& p, const rowFormulaFn& eval);
// -1, 0, 1: numbers first in numeric order, then instants, then the rest by lower-cased
// text, so the order is total.
int compareCells(const Cell& a, const Cell& b);
// Stable sort by sortBy; cells of nothing last in both directions.
Logged sortRows(const Logged& in, const tableProps& p);
// Sorted and cut down to the shown columns.
Logged arrangeRows(const Logged& in, const tableProps& p);
std::string fixedNum(std::optional<int> decimals, double x);
std::string rowCellText(const Cell& v, std::optional<int> decimals, const date::time_zone* loc);
std::string dynCellText(std::string_view column, const Cell& v, const date::time_zone* loc,
                        const tableProps& p);

struct shapedTable {
  std::vector<std::string> names{};
  std::vector<tableItem> items{};
};
shapedTable shapeTable(const Logged& in, const tableProps& p, const date::time_zone* loc,
                       const rowFormulaFn& eval);

// ---- XY graph ----

struct refLine {
  std::string axis{};
  double value = 0;
  std::optional<double> to{};
  std::string label{}, color{};
};

struct xyProps {
  int64_t tableId = 0;
  std::string xColumn{}, yColumn{}, groupColumn{}, legend{}, xLabel{}, yLabel{}, lineStyle{},
      xScale{}, yScale{};
  std::optional<double> xMin{}, xMax{}, yMin{}, yMax{}, xStep{}, yStep{};
  std::vector<refLine> refLines{};
};
xyProps readXYProps(std::string_view props);
xyProps readXYProps(const boost::json::object& props);

struct xyPoint {
  double x = 0, y = 0;
};

// What the XY painter draws: a note, or the series in sorted group order.
struct xyResult {
  std::string note{};  // not empty: print it and nothing else
  std::vector<std::string> groups{};
  std::vector<std::string> names{};
  std::vector<std::vector<xyPoint>> series{};  // parallel to groups
  double xMin = 0, xMax = 0, yMin = 0, yMax = 0;
};
xyResult xyData(const rowSource& src, const xyProps& p, core::WallTime from, core::WallTime to);

}  // namespace kel::reports
