// The filter of every data-table read (where), the distinct values of one column, X/Y
// series and the record of a screen export.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>

#include "internal/api/history/history.hpp"
#include "internal/api/history/history_internal.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/history/value.hpp"
#include "internal/store/db.hpp"
#include "internal/tablelog/exports.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;

constexpr int kValuesLimit = 500;

// The whole text has to be a number: "12.5" gives 12.5, while "12a", " 12" and "" give nothing,
// because from_chars skips no blanks and p must reach the end of the text.
std::optional<double> decimal(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool hasColumn(const TableQuery& q, std::string_view name) {
  for (const RowColumn& c : q.Columns)
    if (c.Name == name) return true;
  return false;
}

// The pointer reaches into q.Columns, so it holds only while q lives and its columns stay
// unchanged. Null means that no column has this name.
const RowColumn* column(const TableQuery& q, std::string_view name) {
  for (const RowColumn& c : q.Columns)
    if (c.Name == name) return &c;
  return nullptr;
}

}  // namespace

// False means that the answer is already written: the caller just returns and leaves out alone. A
// missing or empty parameter is no error; it gives true with an empty list, which stands for no
// condition.
bool whereParam(Response& w, const Request& r, std::vector<reports::WhereCond>& out) {
  out.clear();
  std::string text = r.Query("where");
  if (text.empty()) return true;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // A parse error is put into the same Result as a refusal by ReadConds, so the one check below
  // answers both.
  Result<std::vector<reports::WhereCond>> conds =
      ec ? Result<std::vector<reports::WhereCond>>(kel::Err::New("not JSON"))
         : reports::ReadConds(v, 16);
  // JSON that is not an array is refused even where ReadConds accepted it.
  if (!conds || !v.is_array()) {
    validationError(w, "where", "where must be a JSON list of conditions");
    return false;
  }
  std::string refusal;
  out = reports::CleanConds(*conds, refusal);
  if (!refusal.empty()) {
    validationError(w, "where", refusal);
    return false;
  }
  return true;
}

namespace {

// Whether every value of every leaf on a numeric column reads as a number, where the
// operator compares numbers: read as the filter's SQL reads it, thousands separators too.
bool valuesFit(const reports::ColumnTypes& types, const std::vector<reports::WhereCond>& conds) {
  for (const reports::WhereCond& c : conds) {
    // A group is judged by its members: those of Any, or those of All when Any is empty. Groups
    // can nest, hence the recursion.
    if (c.IsGroup()) {
      if (!valuesFit(types, c.Any.empty() ? c.All : c.Any)) return false;
      continue;
    }
    auto t = types.find(c.Column);
    // Columns missing from types, columns of other types and the two text-matching operators set
    // no demand on the value, so "abc" passes here under contains even on a numeric column.
    if (t == types.end() || !history::NumericType(t->second) || c.Op == "contains" ||
        c.Op == "notcontains")
      continue;
    for (const std::string& v : c.Values)
      if (!reports::ParseNumber(v)) return false;
  }
  return true;
}

}  // namespace

// Second half of the check that whereParam begins: that one needs only the request, this one the
// column types of the table. It keeps a value such as "abc" for a numeric column from reaching
// CondSQL. False again means that the answer is written.
bool filterFits(Response& w, const TableQuery& q, const std::vector<reports::WhereCond>& conds) {
  if (valuesFit(q.Types(), conds)) return true;
  validationError(w, "where", kBadFilterValue);
  return false;
}

// Permission comes first, then the load of the table's columns and period, then the shared reader.
// Both helpers write their own answer when they return false, so nothing may be written after
// them.
void History::appTableValues(Response& w, Request& r) {
  int64_t id = 0;
  if (!allowedTable(w, r, "No table on your pages shows this data.", id)) return;
  TableQuery q;
  if (!loadTableQueryOf(w, r, id, q)) return;
  tableValues(w, r, q);
}

void History::appTableXY(Response& w, Request& r) {
  int64_t id = 0;
  if (!allowedTable(w, r, "No chart on your pages shows this data.", id)) return;
  TableQuery q;
  if (!loadTableQueryOf(w, r, id, q)) return;
  tableXY(w, r, q);
}

// The 500-value limit is the database's, applied in text order before the numeric
// re-sort below, so a numeric column with more values offers the first 500 texts.
void History::tableValues(Response& w, Request& r, const TableQuery& q) {
  std::vector<reports::WhereCond> where;
  // The order matters: whereParam fills where, and filterFits then reads it. The || stops at the
  // first failure, so only one error is written.
  if (!whereParam(w, r, where) || !filterFits(w, q, where)) return;
  const std::string name = r.Query("column");
  const RowColumn* col = column(q, name);
  // A column name cannot be a bound parameter. It has to match a known column here and then pass
  // QuoteIdent before it is joined into the SQL text.
  if (!col || name == "ts")
    return validationError(w, "column", "The data table has no column " + name);
  auto qc = store::QuoteIdent(name);
  auto table = store::QuoteIdent("data", q.Table.Name);
  if (!qc) return srv_.fail(w, r, qc.err());
  if (!table) return srv_.fail(w, r, table.err());
  const reports::ColumnTypes types = q.Types();

  // Reads the values once, with or without the period, and appends them to out. args is built anew
  // on each call because the placeholder numbers depend on it: with the period, $1 and $2 are
  // taken before CondSQL gets args; without it, args is still empty.
  auto run = [&](bool period, std::vector<std::string>& out) -> kel::Err {
    store::Args args;
    std::string sql =
        "SELECT DISTINCT " + *qc + "::text FROM " + *table + " WHERE " + *qc + " IS NOT NULL";
    if (period) {
      args = {store::Arg(q.From), store::Arg(q.To)};
      // The period is half-open: a row exactly at To is left out, so two adjoining periods share
      // no row. A null bound leaves its side open, and the casts give PostgreSQL a type for a
      // parameter that may be null.
      sql += " AND ($1::timestamptz IS NULL OR ts >= $1) AND ($2::timestamptz IS NULL OR ts < $2)";
    }
    std::string filter = reports::CondSQL(types, where, args);
    if (!filter.empty()) sql += " AND " + filter;
    sql += " ORDER BY 1 LIMIT " + std::to_string(kValuesLimit);
    auto rows = d_.db->Query(r.ctx, sql, args);
    if (!rows) return rows.err();
    while (rows->Next()) out.emplace_back(rows->Current().Text(0));
    return rows->Error();
  };
  std::vector<std::string> values;
  if (kel::Err e = run(true, values)) return failRead(w, r, e);
  // When the period holds no value, the column is read again over all time, still under the where
  // conditions. values is empty at this point, so nothing is listed twice. With neither bound set,
  // the second read would only repeat the first.
  if (values.empty() && (q.From || q.To))
    if (kel::Err e = run(false, values)) return failRead(w, r, e);
  if (history::NumericType(col->Type))
    std::stable_sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
      // "9" and "10" both parse, so 9 goes before 10, where text order would put "10" first.
      auto x = decimal(a), y = decimal(b);
      if (x && y) return *x < *y;
      return a < b;
    });
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("values").BeginArray();
    for (const std::string& v : values) j.String(v);
    j.EndArray().EndObject();
  });
}

void History::tableXY(Response& w, Request& r, const TableQuery& q) {
  std::vector<reports::WhereCond> where;
  if (!whereParam(w, r, where) || !filterFits(w, q, where)) return;
  auto max = intParam(w, r, "max", 5000, 10, 20000);
  if (!max) return;
  const std::string xn = r.Query("x"), yn = r.Query("y"), gn = r.Query("group");
  const RowColumn* x = column(q, xn);
  if (!x || xn == "ts") return validationError(w, "x", "Choose a column of the data table for X");
  const RowColumn* y = column(q, yn);
  if (!y || yn == "ts") return validationError(w, "y", "Choose a column of the data table for Y");
  if (!gn.empty() && !hasColumn(q, gn))
    return validationError(w, "group", "The data table has no column " + gn);

  // Turns a column into an SQL expression of type double precision. A boolean goes through int and
  // becomes 0 or 1. Text is cast only if it looks like a plain decimal, since one failing cast
  // would end the whole query: " -3.5 " gives -3.5, while "1e5" and "n/a" match no branch of the
  // CASE and give NULL, which the read loop skips.
  auto expr = [](const RowColumn& c) -> Result<std::string> {
    auto id = store::QuoteIdent(c.Name);
    if (!id) return id.err();
    if (c.Type == "boolean") return "(" + *id + ")::int::double precision";
    if (history::NumericType(c.Type)) return *id + "::double precision";
    return "CASE WHEN " + *id + " ~ '^\\s*-?[0-9]+(\\.[0-9]+)?\\s*$' THEN " + *id +
           "::double precision END";
  };
  auto xe = expr(*x), ye = expr(*y);
  if (!xe) return srv_.fail(w, r, xe.err());
  if (!ye) return srv_.fail(w, r, ye.err());
  std::string ge = "NULL::text";
  if (!gn.empty()) {
    auto g = store::QuoteIdent(gn);
    if (!g) return srv_.fail(w, r, g.err());
    ge = *g + "::text";
  }
  auto table = store::QuoteIdent("data", q.Table.Name);
  if (!table) return srv_.fail(w, r, table.err());
  // The period has to go in first, because the SQL below refers to it as $1 and $2. CondSQL and
  // the limit come after it, and the limit's number is taken from the size of args at that moment.
  store::Args args{store::Arg(q.From), store::Arg(q.To)};
  // Named apart, so that a group on ts leaves ORDER BY ts meaning the row's time.
  std::string sql = "SELECT ts, " + *xe + " AS x, " + *ye + " AS y, " + ge + " AS g FROM " +
                    *table +
                    " WHERE ($1::timestamptz IS NULL OR ts >= $1) AND ($2::timestamptz IS NULL "
                    "OR ts < $2)";
  std::string filter = reports::CondSQL(q.Types(), where, args);
  if (!filter.empty()) sql += " AND " + filter;
  args.emplace_back(*max + 1);
  sql += " ORDER BY ts LIMIT $" + std::to_string(args.size());

  struct Point {
    int64_t ms;
    double x, y;
    // Empty both when no group was asked for and when the row's group is NULL; the answer shows
    // null for either.
    std::optional<std::string> group;
  };
  std::vector<Point> points;
  {
    // rows lives only in this block, so the result set is gone before the answer is written. The
    // points own their data and do not refer to it.
    auto rows = d_.db->Query(r.ctx, sql, args);
    if (!rows) return failRead(w, r, rows.err());
    while (rows->Next()) {
      const store::Row& row = rows->Current();
      std::optional<double> xv, yv;
      core::WallTime ts;
      std::optional<std::string> g;
      if (kel::Err e = row.Scan(ts, xv, yv, g)) return srv_.fail(w, r, e);
      // A non-finite number has no JSON form: skipped like a NULL.
      if (!xv || !yv || !std::isfinite(*xv) || !std::isfinite(*yv)) continue;
      // Microseconds are rounded down to milliseconds, also before 1970. Integer division cuts
      // towards zero, so -1500 gives -1, and the negative remainder takes off one more to make -2;
      // 1500 gives 1.
      points.push_back(
          {unixMicros(ts) / 1000 - (unixMicros(ts) % 1000 < 0 ? 1 : 0), *xv, *yv, std::move(g)});
    }
    if (kel::Err e = rows->Error()) return failRead(w, r, e);
  }
  const bool truncated = static_cast<int64_t>(points.size()) > *max;
  if (truncated) points.resize(static_cast<size_t>(*max));
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("points").BeginArray();
    for (const Point& p : points) {
      j.BeginArray().Int(p.ms).Double(p.x).Double(p.y);
      if (p.group)
        j.String(*p.group);
      else
        j.Null();
      j.EndArray();
    }
    j.EndArray().Field("truncated", truncated).EndObject();
  });
}

void History::RegisterReports(RouteSet& s, const ReportDashboards* d) {
  dashboards_ = d;
  // Without dashboards the report routes are not registered at all. reportTable relies on this, as
  // it uses dashboards_ without a null check. The pointer is not owned, so the object must outlive
  // the routes.
  if (!d) return;
  auto h = [this](void (History::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("reportRows", h(&History::reportRows));
  s.Handle("reportValues", h(&History::reportValues));
  s.Handle("reportXY", h(&History::reportXY));
}

// The dashboard decides, for administrators too: a report reads only its own tables.
bool History::reportTable(Response& w, Request& r, TableQuery& out) {
  // Each refusal below writes its own answer, so false tells the caller just to return, and out is
  // filled only by the last step. A dashboard the user cannot see reads as not found; a table
  // outside a visible one is forbidden.
  auto id = idParam(w, r, "id");
  if (!id) return false;
  auto tables = dashboards_->VisibleTables(r.ctx, currentUser(r), *id);
  if (!tables) {
    srv_.fail(w, r, tables.err());
    return false;
  }
  if (!*tables) {
    writeError(w, "NOT_FOUND", "Not found");
    return false;
  }
  auto tableID = idParam(w, r, "tableId");
  if (!tableID) return false;
  // With tables 3 and 7 on the dashboard, tableId 5 stops here, before anything of that table is
  // loaded.
  if (std::find((*tables)->begin(), (*tables)->end(), *tableID) == (*tables)->end()) {
    writeError(w, "FORBIDDEN", "This report does not show that data table.");
    return false;
  }
  return loadTableQueryOf(w, r, *tableID, out);
}

void History::reportRows(Response& w, Request& r) {
  TableQuery q;
  if (reportTable(w, r, q)) tableRows(w, r, q);
}
void History::reportValues(Response& w, Request& r) {
  TableQuery q;
  if (reportTable(w, r, q)) tableValues(w, r, q);
}
void History::reportXY(Response& w, Request& r) {
  TableQuery q;
  if (reportTable(w, r, q)) tableXY(w, r, q);
}

void History::exportLog(Response& w, Request& r) {
  tablelog::ScreenExport x;
  // The body describes the export only. The user name recorded with it comes from the signed-in
  // user, not from the client.
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("page", x.Page)
                .Str("title", x.Title)
                .Str("format", x.Format)
                .Str("period", x.Period)
                .Str("filter", x.Filter)
                .Int("rows", x.Rows);
          },
          kMaxJSONBody))
    return;
  if (kel::Err e = tablelog::RecordScreenExport(r.ctx, *d_.db, currentUser(r).Username, x))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

}  // namespace kel::api
