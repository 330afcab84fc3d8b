/*
 * Reads logged rows of a data table and turns them into table items or the series of an XY graph.
 * A rowSource carries the database access, filters and the viewer's choices; conds() turns these
 * into conditions, and eachLogged() runs the query and streams the rows. readLogged() collects
 * them, while xyData() folds them into series without keeping them. For tables, shapeTable() adds
 * calculated columns, sorts, cuts to the shown columns, makes texts, then groups and totals. The
 * property readers supply the settings for both paths.
 */
#include "internal/reports/dashlogged.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "internal/core/gofmt.hpp"
#include "internal/core/jsonfields.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/model/text.hpp"
#include "internal/store/datatables.hpp"

namespace kel::reports {

namespace json = boost::json;

// ---- filter conditions ----

std::vector<std::string> splitList(std::string_view s) {
  // Parts are trimmed and blank ones dropped, so " a, ,b" gives "a" and "b", and a text of commas
  // alone gives an empty list.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view part = core::TrimSpace(s.substr(start, comma - start));
    if (!part.empty()) out.emplace_back(part);
    start = comma + 1;
  }
  return out;
}

namespace {

// The operator and value of a filter after the person's choice.
std::pair<std::string, std::string> chosen(const rowSource& src, const dashboards::Filter& f) {
  // A choice replaces the filter's value even when it is blank, which lets a person switch a
  // preset filter off. The operator is replaced only when the choice names one.
  std::string op = f.Op, value = f.Value;
  if (auto it = src.choices.find(f.ID); it != src.choices.end()) {
    value = it->second.value;
    if (!it->second.op.empty()) op = it->second.op;
  }
  return {op, value};
}

}  // namespace

// Collects the conditions that apply to one table: filters set on it or marked SameColumn, then
// the screen's own conditions. A filter without a value is left out and so does not restrict the
// rows.
std::vector<WhereCond> conds(const rowSource& src, int64_t tableID) {
  std::vector<WhereCond> out;
  for (const auto& f : src.filters) {
    if (f.TableID != tableID && !f.SameColumn) continue;
    auto [op, value] = chosen(src, f);
    std::vector<std::string> values;
    // Only the list operators split at commas; for the others a comma is part of the one value.
    if (op == "in" || op == "notin") {
      values = splitList(value);
    } else {
      std::string_view t = core::TrimSpace(value);
      if (!t.empty()) values.emplace_back(t);
    }
    if (values.empty()) continue;
    out.push_back(WhereCond{f.Column, op, std::move(values), {}, {}});
  }
  // Screen conditions are added whatever the table, since they carry no table id. One with no
  // values and no nested conditions says nothing and is skipped.
  for (const auto& c : src.screen)
    if (!c.Values.empty() || !c.Any.empty() || !c.All.empty()) out.push_back(c);
  return out;
}

// Describes the active filters for the reader, for example "Line eq 3; a in 1, 2". Filters of all
// tables are listed. Screen conditions that consist of nested groups have no short form here and
// are left out.
std::string filterText(const rowSource& src) {
  std::vector<std::string> parts;
  for (const auto& f : src.filters) {
    auto [op, value] = chosen(src, f);
    std::string_view t = core::TrimSpace(value);
    if (!t.empty()) parts.push_back(fmt::format("{} {} {}", f.Name, op, t));
  }
  for (const auto& c : src.screen)
    if (!c.Column.empty() && !c.Values.empty())
      parts.push_back(fmt::format("{} {} {}", c.Column, c.Op, fmt::join(c.Values, ", ")));
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Returns the screen conditions that produce SQL for at least one of the given tables. It asks
// CondSQL itself, the same function that builds the query, so the answer agrees with what the
// reading does.
std::vector<WhereCond> appliedScreen(const rowSource& src, const std::set<int64_t>& tables) {
  std::vector<ColumnTypes> typesOf;
  // Without a context or a database no column types are known, and the result is empty.
  if (src.ctx && src.q)
    for (int64_t id : tables) {
      auto table = store::GetDataTable(*src.ctx, *src.q, id, false);
      if (!table) continue;
      // The time column is entered by hand first, as eachLogged() does, so that conditions on it
      // are recognised too.
      ColumnTypes types{{"ts", "timestamptz"}};
      for (const auto& c : table->Columns) types[c.ColumnName] = c.ColumnType;
      typesOf.push_back(std::move(types));
    }
  std::vector<WhereCond> out;
  for (const auto& c : src.screen)
    for (const auto& types : typesOf) {
      // The arguments are thrown away; what counts is whether any SQL comes out.
      store::Args args;
      if (!CondSQL(types, {c}, args).empty()) {
        out.push_back(c);
        // One matching table is enough, and stopping here keeps the condition from being listed
        // twice.
        break;
      }
    }
  return out;
}

// ---- reading ----

namespace {

// Object ids of PostgreSQL's built-in types, to be compared with what PQftype reports for a result
// column.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kFloat4 = 700,
              kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kTimestamptz = 1184;

// The whole text must be a number that fits T. "12x", or 40000 for a 16-bit integer, is kept as
// its text in an OtherCell instead of failing the read.
template <class T>
Cell integer(std::string_view t) {
  T v{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return OtherCell{std::string(t)};
  return v;
}

template <class T>
Cell floating(std::string_view t) {
  T v{};
  // PostgreSQL spells the non-finite values this way; they are matched before the general parser
  // runs.
  if (t == "NaN") return std::numeric_limits<T>::quiet_NaN();
  if (t == "Infinity") return std::numeric_limits<T>::infinity();
  if (t == "-Infinity") return -std::numeric_limits<T>::infinity();
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return OtherCell{std::string(t)};
  return v;
}

// Sets out to the cell of column col; a text goes into the string out already holds.
kel::Err cellOf(const store::Row& r, int col, Oid type, Cell& out) {
  // Null is settled before the type is looked at, so a null of any type becomes the empty cell.
  if (r.IsNull(col)) {
    out = std::monostate{};
    return {};
  }
  const std::string_view t = r.Text(col);
  switch (type) {
    case kBool:
      out = t == "t";
      return {};
    case kInt2:
      out = integer<int16_t>(t);
      return {};
    case kInt4:
      out = integer<int32_t>(t);
      return {};
    case kInt8:
      out = integer<int64_t>(t);
      return {};
    case kFloat4:
      out = floating<float>(t);
      return {};
    case kFloat8:
      out = floating<double>(t);
      return {};
    case kTimestamptz: {
      core::WallTime w;
      // A time stamp that cannot be read is the one case that fails here; unreadable numbers fall
      // back to text.
      if (kel::Err e = store::ScanColumn(r, col, w)) return e;
      out = w;
      return {};
    }
    case kText:
    case kVarchar:
    case kBpchar:
      // Assigning to the string already in the cell can reuse its memory from the previous row,
      // which saves allocations when rows are streamed.
      if (auto* s = std::get_if<std::string>(&out))
        s->assign(t);
      else
        out.emplace<std::string>(t);
      return {};
    default:
      out = OtherCell{std::string(t)};
      return {};
  }
}

// The read of readLogged, each row handed to onRow(std::vector<Cell>&) as it arrives;
// onRow may keep the cells (moving them out) or leave them to be overwritten by the next
// row. names and types are out's before the first row. Without withTime the time stamps
// are left unread (nothing): the window holds only instants that read.
template <class OnRow>
kel::Err eachLogged(const rowSource& src, int64_t tableID, const std::vector<std::string>& columns,
                    core::WallTime from, core::WallTime to, int64_t limit, bool ascending,
                    bool withTime, Logged& out, OnRow&& onRow) {
  auto table = store::GetDataTable(*src.ctx, *src.q, tableID, false);
  if (!table) return table.err();
  std::vector<model::Column> cols = table->Columns;
  // Columns follow their sort order, with the id deciding ties, so the order is the same on each
  // read.
  std::stable_sort(cols.begin(), cols.end(), [](const model::Column& a, const model::Column& b) {
    return a.SortOrder != b.SortOrder ? a.SortOrder < b.SortOrder : a.ID < b.ID;
  });
  ColumnTypes types{{"ts", "timestamptz"}};
  for (const auto& c : cols) types[c.ColumnName] = c.ColumnType;

  // The time column comes first even when it was not asked for. The loop that fills the cells
  // relies on its being column 0.
  out.names.push_back("ts");
  out.types.push_back("timestamptz");
  // An empty list asks for all columns. A name the table does not have is silently left out, so
  // callers must look columns up by name and not by position.
  std::set<std::string_view> asked(columns.begin(), columns.end());
  std::set<std::string_view> taken;
  for (const auto& c : cols) {
    if (!columns.empty() && !asked.contains(c.ColumnName)) continue;
    // The time column is in the list already, and a repeated name is selected once.
    if (c.ColumnName == "ts" || !taken.insert(c.ColumnName).second) continue;
    out.names.push_back(c.ColumnName);
    out.types.push_back(c.ColumnType);
  }

  std::string select;
  for (const auto& n : out.names) {
    // Column names cannot be passed as query arguments, so they are quoted as identifiers; a name
    // that cannot be quoted ends the read.
    auto q = store::QuoteIdent(n);
    if (!q) return q.err();
    if (!select.empty()) select += ", ";
    select += *q;
  }
  auto from_ = store::QuoteIdent("data", table->Name);
  if (!from_) return from_.err();
  // The order of the arguments is fixed: from and to are $1 and $2, CondSQL appends its own, and
  // the limit comes last. That is why args.size() is the number of the limit: with two condition
  // values it is $5.
  store::Args args{from, to};
  const std::string cond = CondSQL(types, conds(src, tableID), args);
  args.emplace_back(limit);
  // The window includes from but not to, so adjoining periods do not share a row.
  std::string sql =
      fmt::format("SELECT {} FROM {} WHERE \"ts\" >= $1 AND \"ts\" < $2", select, *from_);
  if (!cond.empty()) sql += " AND " + cond;
  sql += fmt::format(" ORDER BY \"ts\" {} LIMIT ${}", ascending ? "ASC" : "DESC", args.size());

  auto rows = src.q->Query(*src.ctx, sql, args);
  if (!rows) return rows.err();
  std::vector<Oid> oids;
  std::vector<Cell> row;
  while (rows->Next()) {
    const store::Row& r = rows->Current();
    // The column types are the same for the whole result and are taken once, from the first row.
    if (oids.empty())
      for (int i = 0; i < r.Columns(); ++i) oids.push_back(PQftype(r.Raw(), i));
    // onRow may have moved the cells out and left the row empty, so its size is restored before
    // each fill.
    row.resize(oids.size());
    for (int i = withTime ? 0 : 1; i < r.Columns(); ++i)
      if (kel::Err e = cellOf(r, i, oids[static_cast<size_t>(i)], row[static_cast<size_t>(i)]))
        return e;  // the cursor closes with rows
    onRow(row);
  }
  // Next() also ends the loop when the query fails midway; the error has to be asked for, or a
  // cut-off read would pass as complete.
  return rows->Error();
}

}  // namespace

// Collects the rows in memory. On an error the rows read so far are discarded and the caller gets
// the error alone.
kel::Result<Logged> readLogged(const rowSource& src, int64_t tableID,
                               const std::vector<std::string>& columns, core::WallTime from,
                               core::WallTime to, int64_t limit, bool ascending) {
  Logged out;
  // The clamp limits just the memory set aside in advance and guards against a negative limit; the
  // limit sent to the database is unchanged.
  out.rows.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, 20000)));
  if (kel::Err e = eachLogged(src, tableID, columns, from, to, limit, ascending, true, out,
                              [&](std::vector<Cell>& row) { out.rows.push_back(std::move(row)); }))
    return e;
  return out;
}

// ---- rules ----

namespace {
std::string trimLower(std::string_view s) { return model::detail::ToLower(core::TrimSpace(s)); }
}  // namespace

// Compares as numbers when both sides are numbers, otherwise as trimmed text without regard to
// case. An empty cell matches no rule, not even "ne".
bool cellRule::matches(const Cell& v) const {
  if (IsNothing(v)) return false;
  auto x = ruleNumber(v);
  auto r = ruleNumber(Cell(value));
  if (!x || !r) {
    // Text supports equality alone: " OK " equals "ok", while "gt" or "between" on text does not
    // match.
    const bool eq = trimLower(DefaultText(v)) == trimLower(value);
    if (op == "eq") return eq;
    if (op == "ne") return !eq;
    return false;
  }
  if (op == "eq") return *x == *r;
  if (op == "ne") return *x != *r;
  if (op == "gt") return *x > *r;
  if (op == "ge") return *x >= *r;
  if (op == "lt") return *x < *r;
  if (op == "le") return *x <= *r;
  // Both ends are included and may be given in either order: 10 and 5 match 5 to 10. Without a
  // number in value2 the rule does not match.
  if (op == "between") {
    auto s = ruleNumber(Cell(value2));
    return s && std::min(*r, *s) <= *x && *x <= std::max(*r, *s);
  }
  return false;
}

// The order of the rules is their priority, and "*" stands for any column. The result points into
// rules, so it is valid only as long as that vector is unchanged; null means that no rule matches.
const cellRule* firstRule(const std::vector<cellRule>& rules, std::string_view column,
                          const Cell& v) {
  for (const auto& r : rules)
    if ((r.column == "*" || r.column == column) && r.matches(v)) return &r;
  return nullptr;
}

// An empty cell gives an empty text and a boolean 1 or 0. The decimals apply to floating-point
// cells; integers keep their default text.
std::string cellText(const Cell& v, int decimals, const date::time_zone* loc) {
  if (IsNothing(v)) return {};
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "1" : "0";
  if (const auto* d = std::get_if<double>(&v)) return fixedDecimals(*d, decimals);
  if (const auto* f = std::get_if<float>(&v)) return fixedDecimals(*f, decimals);
  if (const auto* t = std::get_if<core::WallTime>(&v)) return localDateTime(*t, loc);
  return DefaultText(v);
}

// Shows the newest value of a column within the window by reading a single row in descending time
// order. A read error and a window without rows both give an empty text. If the newest row is null
// in this column, the text is empty too; older rows are not searched.
std::string columnValue(const rowSource& src, int64_t tableID, std::string_view column,
                        int decimals, core::WallTime from, core::WallTime to) {
  if (tableID == 0 || column.empty()) return {};
  auto got = readLogged(src, tableID, {std::string(column)}, from, to, 1, false);
  if (!got || got->rows.empty()) return {};
  size_t idx = 0;
  for (size_t i = 0; i < got->names.size(); ++i)
    if (got->names[i] == column) idx = i;
  return cellText(got->rows[0][idx], decimals, src.loc);
}

// ---- settings ----

void readDecimals(core::JsonFields& f, std::string_view k, std::optional<int>& out) {
  // The value is limited while still 64 bits wide, so narrowing it to int cannot change it. A
  // setting that is not read leaves out as it was.
  int64_t n = 0;
  if (f.Int(k, n)) out = static_cast<int>(std::clamp<int64_t>(n, -1000, 1000));
}

dataFormat readFormat(core::JsonFields& p) {
  dataFormat f;
  p.Text("kind", f.kind);
  readDecimals(p, "decimals", f.decimals);
  p.Bool("thousands", f.thousands);
  p.Text("prefix", f.prefix);
  p.Text("suffix", f.suffix);
  return f;
}

cellEvent readEvent(core::JsonFields& f) {
  cellEvent ev;
  f.Text("action", ev.action);
  f.Text("target", ev.target);
  f.Bool("newTab", ev.newTab);
  return ev;
}

namespace {

// Copies the string entries of an object and skips the others, so one bad entry does not spoil the
// rest.
void textMap(const core::JsonFields& p, std::string_view k,
             std::map<std::string, std::string, std::less<>>& out) {
  if (auto* v = p.Get(k); v && v->is_object())
    for (const auto& kv : v->as_object())
      if (kv.value().is_string()) out[std::string(kv.key())] = std::string(kv.value().as_string());
}

}  // namespace

// Text that is not a JSON object gives default settings rather than an error.
tableProps readTableProps(std::string_view text) {
  auto v = core::ParseJSON(text);
  if (!v || !v->is_object()) return {};
  return readTableProps(v->as_object());
}

tableProps readTableProps(const json::object& props) {
  tableProps t;
  core::JsonFields p(props);
  p.Int("tableId", t.tableId);
  p.Texts("columns", t.columns);
  p.Bool("hideTime", t.hideTime);
  textMap(p, "columnLabels", t.columnLabels);
  p.Objects("headerGroups", [&](core::JsonFields& g, size_t) {
    headerGroup h;
    g.Text("label", h.label);
    g.Texts("columns", h.columns);
    t.headerGroups.push_back(std::move(h));
  });
  p.Objects("cellRules", [&](core::JsonFields& r, size_t) {
    cellRule c;
    r.Text("column", c.column);
    r.Text("op", c.op);
    r.Text("value", c.value);
    r.Text("value2", c.value2);
    r.Text("text", c.text);
    r.Text("bg", c.bg);
    r.Text("fg", c.fg);
    r.Bool("bold", c.bold);
    t.cellRules.push_back(std::move(c));
  });
  p.Text("sortBy", t.sortBy);
  p.Bool("sortDesc", t.sortDesc);
  p.Bool("distinct", t.distinct);
  readDecimals(p, "decimals", t.decimals);
  // Styles are keyed by column name, the key that styleOf() looks up later. An entry that is not
  // an object is skipped.
  if (auto* cs = p.Get("colStyles"); cs && cs->is_object()) {
    for (const auto& kv : cs->as_object()) {
      if (!kv.value().is_object()) continue;
      core::JsonFields s(kv.value().as_object());
      colStyle c;
      s.Number("width", c.width);
      s.Text("align", c.align);
      s.Bool("bold", c.bold);
      s.Bool("italic", c.italic);
      s.Text("color", c.color);
      s.Text("bg", c.bg);
      s.Number("size", c.size);
      s.Text("font", c.font);
      // The format is assigned inside the callback alone, which keeps "no format given" distinct;
      // dynCellText() then falls back to the plain text of the cell.
      s.Object("format", [&](core::JsonFields& f) { c.format = readFormat(f); });
      s.Object("event", [&](core::JsonFields& e) { c.event = readEvent(e); });
      t.colStyles[std::string(kv.key())] = std::move(c);
    }
  }
  p.Objects("calcColumns", [&](core::JsonFields& c, size_t) {
    calcColumn cc;
    c.Text("name", cc.name);
    c.Text("formula", cc.formula);
    t.calcColumns.push_back(std::move(cc));
  });
  p.Text("groupBy", t.groupBy);
  textMap(p, "totals", t.totals);
  p.Int("rowLimit", t.rowLimit);
  p.Text("font", t.font);
  p.Text("align", t.align);
  p.Text("headerColor", t.headerColor);
  p.Text("headerTextColor", t.headerTextColor);
  p.Text("stripeColor", t.stripeColor);
  p.Number("textSize", t.textSize);
  return t;
}

xyProps readXYProps(std::string_view text) {
  auto v = core::ParseJSON(text);
  if (!v || !v->is_object()) return {};
  return readXYProps(v->as_object());
}

xyProps readXYProps(const json::object& props) {
  xyProps x;
  core::JsonFields p(props);
  p.Int("tableId", x.tableId);
  p.Text("xColumn", x.xColumn);
  p.Text("yColumn", x.yColumn);
  p.Text("groupColumn", x.groupColumn);
  p.Text("legend", x.legend);
  p.Text("xLabel", x.xLabel);
  p.Text("yLabel", x.yLabel);
  p.Text("lineStyle", x.lineStyle);
  p.Text("xScale", x.xScale);
  p.Text("yScale", x.yScale);
  p.Number("xMin", x.xMin);
  p.Number("xMax", x.xMax);
  p.Number("yMin", x.yMin);
  p.Number("yMax", x.yMax);
  p.Number("xStep", x.xStep);
  p.Number("yStep", x.yStep);
  p.Objects("refLines", [&](core::JsonFields& r, size_t) {
    refLine l;
    r.Text("axis", l.axis);
    r.Number("value", l.value);
    r.Number("to", l.to);
    r.Text("label", l.label);
    r.Text("color", l.color);
    x.refLines.push_back(std::move(l));
  });
  return x;
}

// ---- row tables ----

Logged withCalc(const Logged& in, const tableProps& p, const rowFormulaFn& eval) {
  // Appends calculated columns behind the logged ones. A column whose name or formula is blank is
  // ignored, and with none left the input is returned as it is.
  std::vector<calcColumn> kept;
  for (const auto& c : p.calcColumns) {
    std::string_view name = core::TrimSpace(c.name);
    if (!name.empty() && !core::TrimSpace(c.formula).empty())
      kept.push_back({std::string(name), c.formula});
  }
  if (kept.empty()) return in;
  Logged out = in;
  for (const auto& c : kept) {
    out.names.push_back(c.name);
    out.types.push_back("calc");
  }
  for (auto& row : out.rows) {
    // A row's values by column name, as the formulas see them. The loop runs over in.names because
    // out.names already includes the calculated columns.
    std::map<std::string, Cell> byName;
    for (size_t i = 0; i < in.names.size() && i < row.size(); ++i) byName[in.names[i]] = row[i];
    for (const auto& c : kept) {
      // Without an evaluator the columns still appear, with empty cells, so names and cells stay
      // aligned.
      Cell v = eval ? eval(c.formula, byName) : Cell{};
      // The result is stored under its name at once, so a later formula can use it: if the first
      // gives b = 10, the second may refer to b. An earlier formula cannot see a later one.
      byName[c.name] = v;
      row.push_back(std::move(v));
    }
  }
  return out;
}

// Orders cells of mixed types by class first: numbers and booleans, then times, then everything
// else as text. Within a class the values decide, text without regard to case. The result is -1, 0
// or 1.
int compareCells(const Cell& a, const Cell& b) {
  auto cls = [](const Cell& c, std::optional<double>& n) {
    n = numOrBool(c);
    if (n) return 0;
    if (std::holds_alternative<core::WallTime>(c)) return 1;
    return 2;
  };
  std::optional<double> na, nb;
  const int ca = cls(a, na), cb = cls(b, nb);
  if (ca != cb) return ca < cb ? -1 : 1;
  if (ca == 0) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (ca == 1) {
    auto ta = std::get<core::WallTime>(a), tb = std::get<core::WallTime>(b);
    return ta < tb ? -1 : ta > tb ? 1 : 0;
  }
  const std::string sa = model::detail::ToLower(DefaultText(a));
  const std::string sb = model::detail::ToLower(DefaultText(b));
  const int c = sa.compare(sb);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Sorts by one column and keeps the previous order among equal rows. An unknown or empty sortBy
// leaves the rows as they were.
Logged sortRows(const Logged& in, const tableProps& p) {
  if (p.sortBy.empty()) return in;
  auto it = std::find(in.names.begin(), in.names.end(), p.sortBy);
  if (it == in.names.end()) return in;
  const size_t col = static_cast<size_t>(it - in.names.begin());
  Logged out = in;
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [&](const std::vector<Cell>& ra, const std::vector<Cell>& rb) {
                     const Cell& a = ra[col];
                     const Cell& b = rb[col];
                     // Empty cells go last in both directions, which is why they are handled
                     // before sortDesc is looked at. Two empty cells must compare as equal, or the
                     // ordering would be invalid for the sort.
                     if (IsNothing(a)) return false;
                     if (IsNothing(b)) return true;
                     const int c = compareCells(a, b);
                     return p.sortDesc ? c > 0 : c < 0;
                   });
  return out;
}

// Sorting comes before the cut, so a table can be sorted by a column it does not show. Rows then
// keep just the chosen columns, in the chosen order.
Logged arrangeRows(const Logged& in, const tableProps& p) {
  Logged sorted = sortRows(in, p);
  std::vector<std::string> wanted = p.columns;
  // Without a choice of columns every column shows, the time first, as on the screen.
  if (wanted.empty()) wanted = sorted.names;
  const bool tsListed =
      p.columns.empty() || std::find(p.columns.begin(), p.columns.end(), "ts") != p.columns.end();
  std::vector<size_t> idx;
  std::set<std::string> taken;
  for (const auto& w : wanted) {
    if (w == "ts" && (p.hideTime || !tsListed)) continue;
    auto it = std::find(sorted.names.begin(), sorted.names.end(), w);
    // Names the data does not have and repeats are dropped: "a", "zz", "a" shows a once. It also
    // means that no cell is moved out twice below.
    if (it == sorted.names.end() || !taken.insert(w).second) continue;
    idx.push_back(static_cast<size_t>(it - sorted.names.begin()));
  }
  Logged out;
  for (size_t i : idx) {
    out.names.push_back(sorted.names[i]);
    out.types.push_back(sorted.types[i]);
  }
  out.rows.reserve(sorted.rows.size());
  for (auto& row : sorted.rows) {
    std::vector<Cell> cut;
    cut.reserve(idx.size());
    // A row shorter than the column list is filled up with empty cells. Moving is allowed because
    // sorted is a local copy.
    for (size_t i : idx) cut.push_back(i < row.size() ? std::move(row[i]) : Cell{});
    out.rows.push_back(std::move(cut));
  }
  return out;
}

// The fixed number of decimals applies to values with a fraction. With two decimals 1.5 takes that
// path, while 3.0 goes to cellNum like any number without a setting.
std::string fixedNum(std::optional<int> decimals, double x) {
  if (decimals && (std::isnan(x) || std::trunc(x) != x)) return fixedDecimals(x, *decimals);
  return cellNum(decimals, x);
}

std::string rowCellText(const Cell& v, std::optional<int> decimals, const date::time_zone* loc) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "on" : "off";  // as the screen shows
  if (const auto* d = std::get_if<double>(&v)) return fixedNum(decimals, *d);
  if (const auto* f = std::get_if<float>(&v)) return fixedNum(decimals, *f);
  // The 0 has no effect here: double and float cells, the ones that use decimals, have returned
  // above.
  return cellText(v, 0, loc);
}

namespace {
const colStyle* styleOf(const tableProps& p, std::string_view column) {
  auto it = p.colStyles.find(column);
  return it == p.colStyles.end() ? nullptr : &it->second;
}
}  // namespace

// The text of a cell comes from the first source that has one: the matching rule, the column's
// format, then the plain text. The time column takes no text from rules. If the first matching
// rule has no text, later rules are not tried.
std::string dynCellText(std::string_view column, const Cell& v, const date::time_zone* loc,
                        const tableProps& p) {
  if (column != "ts")
    if (const cellRule* r = firstRule(p.cellRules, column, v); r && !r->text.empty())
      return r->text;
  if (const colStyle* s = styleOf(p, column); s && s->format && s->format->Set())
    return formatValue(v, s->format, p.decimals, loc);
  return rowCellText(v, p.decimals, loc);
}

shapedTable shapeTable(const Logged& in, const tableProps& p, const date::time_zone* loc,
                       const rowFormulaFn& eval) {
  Logged calc = withCalc(in, p, eval);
  tableProps shown = p;
  // A chosen column list names what to show, so the calculated columns are added to it; otherwise
  // arrangeRows() would cut them away. Without a list they show anyway.
  if (!p.columns.empty() && !p.calcColumns.empty())
    for (const auto& c : p.calcColumns) {
      std::string_view name = core::TrimSpace(c.name);
      if (!name.empty()) shown.columns.emplace_back(name);
    }
  Logged t = arrangeRows(calc, shown);

  // Texts per row, duplicates out when asked.
  std::vector<size_t> kept;
  // texts runs parallel to t.rows, and kept holds row indexes into both. Rows dropped as
  // duplicates keep their place here and are just missing from kept.
  std::vector<std::vector<std::string>> texts(t.rows.size());
  std::set<std::string> seen;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    for (size_t c = 0; c < t.names.size(); ++c)
      texts[r].push_back(dynCellText(t.names[c], t.rows[r][c], loc, p));
    if (p.distinct) {
      // Rows are duplicates when their shown texts agree, even if the values behind them differ.
      // The separator keeps "ab", "c" apart from "a", "bc". The first row in sorted order stays.
      std::string key;
      for (const auto& s : texts[r]) {
        key += s;
        key.push_back('\0');
      }
      if (!seen.insert(key).second) continue;
    }
    kept.push_back(r);
  }

  bool sums = false;
  for (const auto& [col, agg] : p.totals)
    if (!agg.empty()) sums = true;

  // Makes a subtotal or total line over the given rows. Totals are computed from the cells, not
  // from the rounded texts.
  auto sumItem = [&](const std::string& kind, const std::string& label,
                     const std::vector<size_t>& rows) {
    tableItem it{kind, {}, std::vector<std::string>(t.names.size()), {}};
    bool labelled = false;
    for (size_t c = 0; c < t.names.size(); ++c) {
      auto tot = p.totals.find(t.names[c]);
      if (tot == p.totals.end() || tot->second.empty()) {
        // The label goes into the first column without a total. If each column has one, there is
        // no room for it and it is left out.
        if (!labelled) {
          it.texts[c] = label;
          labelled = true;
        }
        continue;
      }
      std::vector<Cell> vals;
      vals.reserve(rows.size());
      for (size_t r : rows) vals.push_back(t.rows[r][c]);
      Cell v = aggregateVals(tot->second, vals);
      // An aggregate without a result leaves its cell blank.
      if (IsNothing(v)) continue;
      const colStyle* s = styleOf(p, t.names[c]);
      if (s && s->format && s->format->Set())
        it.texts[c] = formatValue(v, s->format, p.decimals, loc);
      else if (const auto* d = std::get_if<double>(&v))
        it.texts[c] = cellNum(p.decimals, *d);
      else
        it.texts[c] = toText(v);
    }
    return it;
  };
  auto rowItem = [&](size_t r) { return tableItem{"row", t.rows[r], texts[r], {}}; };

  shapedTable out;
  out.names = t.names;
  auto g = std::find(t.names.begin(), t.names.end(), p.groupBy);
  // Grouping needs the column among those shown, since the group is taken from its text; otherwise
  // the rows are listed without groups.
  if (!p.groupBy.empty() && g != t.names.end()) {
    const size_t gc = static_cast<size_t>(g - t.names.begin());
    std::string heading;
    if (auto l = p.columnLabels.find(p.groupBy); l != p.columnLabels.end())
      heading = std::string(core::TrimSpace(l->second));
    if (heading.empty()) heading = p.groupBy == "ts" ? "Time" : p.groupBy;
    // The map would put the groups in byte order, so the order of first appearance, which follows
    // the sorting, is kept separately.
    std::vector<std::string> order;
    std::map<std::string, std::vector<size_t>> groups;
    for (size_t r : kept) {
      auto [it, fresh] = groups.try_emplace(texts[r][gc]);
      if (fresh) order.push_back(texts[r][gc]);
      it->second.push_back(r);
    }
    for (const auto& key : order) {
      out.items.push_back(
          tableItem{"group", {}, {}, heading + ": " + (key.empty() ? "\u2014" : key)});
      for (size_t r : groups[key]) out.items.push_back(rowItem(r));
      if (sums) out.items.push_back(sumItem("subtotal", "Subtotal", groups[key]));
    }
  } else {
    for (size_t r : kept) out.items.push_back(rowItem(r));
  }
  // The grand total covers the kept rows directly rather than adding up subtotals, which would be
  // wrong for an average. An empty table gets none.
  if (sums && !kept.empty()) out.items.push_back(sumItem("total", "Total", kept));
  return out;
}

// ---- XY graph ----

xyResult xyData(const rowSource& src, const xyProps& p, core::WallTime from, core::WallTime to) {
  xyResult out;
  if (p.tableId == 0 || p.xColumn.empty() || p.yColumn.empty()) {
    out.note = "Choose the data table and its X and Y columns.";
    return out;
  }
  std::vector<std::string> cols{p.xColumn, p.yColumn};
  if (!p.groupColumn.empty()) cols.push_back(p.groupColumn);
  // The rows go into the series as they arrive, none kept.
  Logged got;
  // The positions are looked up at the first row, because eachLogged() fills got.names only after
  // the call has begun.
  std::optional<size_t> xi, yi, gi;
  bool located = false;
  std::map<std::string, std::vector<xyPoint>> byGroup;
  std::vector<std::string> order;
  // Points at the group of the previous row. It stays valid while groups are added because a
  // std::map does not move its entries.
  std::pair<const std::string, std::vector<xyPoint>>* last = nullptr;
  bool any = false;
  std::string group;
  auto add = [&](const std::vector<Cell>& row) {
    if (!located) {
      auto find = [&](const std::string& name) -> std::optional<size_t> {
        if (name.empty()) return std::nullopt;
        for (size_t i = 0; i < got.names.size(); ++i)
          if (got.names[i] == name) return i;
        return std::nullopt;
      };
      xi = find(p.xColumn), yi = find(p.yColumn), gi = find(p.groupColumn);
      located = true;
    }
    // Without one of the columns no point is added, and the graph ends with the note about missing
    // data.
    if (!xi || !yi) return;
    {
      auto x = ruleNumber(row[*xi]);
      auto y = ruleNumber(row[*yi]);
      // A row without two numbers is dropped before its group is entered, so no series comes out
      // empty.
      if (!x || !y) return;
      // Rows of one group tend to come together: the last group is tried first.
      const std::string* text = gi ? std::get_if<std::string>(&row[*gi]) : nullptr;
      // A text cell is used in place as the key; other types are written into group, whose memory
      // is reused. Without a group column the key is empty and all points form one series.
      group.clear();
      if (!text && gi && !IsNothing(row[*gi])) group = DefaultText(row[*gi]);
      const std::string& key = text ? *text : group;
      if (!last || last->first != key) {
        auto [it, fresh] = byGroup.try_emplace(key);
        if (fresh) order.push_back(key);
        last = &*it;
      }
      last->second.push_back({*x, *y});
      // The first point sets the ranges. Starting from 0 would stretch the range of values 50 to
      // 60 down to 0.
      if (!any) {
        out.xMin = out.xMax = *x;
        out.yMin = out.yMax = *y;
        any = true;
      }
      out.xMin = std::min(out.xMin, *x);
      out.xMax = std::max(out.xMax, *x);
      out.yMin = std::min(out.yMin, *y);
      out.yMax = std::max(out.yMax, *y);
    }
  };
  // The time stamps are read only when a column of the graph is the time itself.
  const bool withTime = p.xColumn == "ts" || p.yColumn == "ts" || p.groupColumn == "ts";
  // Ascending order with a limit means that a window with more than 20000 rows shows its oldest
  // ones.
  if (eachLogged(src, p.tableId, cols, from, to, 20000, true, withTime, got, add)) {
    // A fresh result drops the points' ranges gathered before the failure.
    xyResult failed;
    failed.note = "The rows cannot be read.";
    return failed;
  }
  if (!any) {
    out.note = "No data for the selected period and filter.";
    return out;
  }
  // Numbers first in numeric order, then the other texts byte by byte: a total order.
  auto numberOf = [](const std::string& s) { return numOf(Cell(s)); };
  // Groups "10", "A" and "2" come out as "2", "10", "A". Two texts of equal value, such as "1" and
  // "1.0", keep their order of appearance.
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    auto na = numberOf(a), nb = numberOf(b);
    if (na.has_value() != nb.has_value()) return na.has_value();
    if (na) return *na < *nb;
    return a < b;
  });
  const std::string pattern =
      p.groupColumn.empty() ? p.yColumn : (p.legend.empty() ? "{group}" : p.legend);
  for (const auto& g : order) {
    std::string name;
    for (size_t i = 0; i < pattern.size();) {
      // The pattern is scanned once and the inserted text is not, so a group whose own text
      // contains the marker is not expanded again.
      if (!p.groupColumn.empty() && pattern.compare(i, 7, "{group}") == 0) {
        name += g;
        i += 7;
      } else {
        name += pattern[i++];
      }
    }
    // groups, names and series share one index and must grow together. The points can be moved out
    // of the map because order holds each key once.
    out.groups.push_back(g);
    out.names.push_back(std::move(name));
    out.series.push_back(std::move(byGroup[g]));
  }
  return out;
}

}  // namespace kel::reports
