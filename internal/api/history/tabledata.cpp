// Data-table rows: the table query and its statement, the paged read newest first
// (rows sharing the page's last stamp never straddle two pages), the CSV download
// streamed straight from the database, and the operator wrapper behind the access view.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <ctime>

#include "internal/api/csv.hpp"
#include "internal/api/history/history.hpp"
#include "internal/api/history/history_internal.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/history/value.hpp"
#include "internal/recipes/safecell.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/db.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;
// Rows between two calls of the response's Flush, which is also where the export notices that the
// client has gone.
constexpr int kCSVFlushRows = 1000;
// Bytes gathered before the export hands its buffer to Write. This is separate from the row count
// above, which governs Flush.
constexpr size_t kCSVBuffer = 4096;

bool integerType(std::string_view t) { return t == "smallint" || t == "integer" || t == "bigint"; }

// Writes UTC with exactly six fraction digits, the same form appendDBStamp builds by padding, so
// both routes give one style of cell.
std::string utcMicros(core::WallTime t) {
  int64_t us = unixMicros(t);
  // Rounds the seconds down, also before 1970, so that the fraction stays within 0 to 999999. For
  // us = -500000, secs is -(1499999 / 1000000) = -1 and frac is 500000, giving 23:59:59.500000;
  // plain division would give second 0 and a negative fraction.
  int64_t secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
  int64_t frac = us - secs * 1000000;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));
  return buf;
}

// No map gives an empty text, hence an empty cell. The map is ordered by key, so equal maps give
// equal text.
std::string compactQuality(const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) return {};
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject();
  for (const auto& [k, v] : *m) j.Field(k, v);
  j.EndObject();
  return out;
}

// A page row as read: ts, the JSON of the other values, the quality map.
struct PageRow {
  // The row's ts in microseconds since 1970. tableRows compares it exactly to find ties and hands
  // it out as the cursor.
  int64_t us = 0;
  std::string cells;  // JSON of the values after ts, comma separated
  std::optional<std::map<std::string, std::string>> quality;
};

// Relies on selectSQL's column order: ts at 0, the other columns after it, _quality at index n.
// Rows are appended to out as they are read, so after an error out may hold part of the result.
kel::Err readPage(const core::Context& ctx, store::Q& db, const TableQuery& q,
                  const std::string& sql, const store::Args& args, std::vector<PageRow>& out) {
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return rows.err();
  const int n = static_cast<int>(q.Columns.size());
  while (rows->Next()) {
    const store::Row& row = rows->Current();
    PageRow pr;
    auto ts = row.Get<core::WallTime>(0);
    if (!ts) return ts.err();
    pr.us = unixMicros(*ts);
    for (int c = 1; c < n; ++c) {
      // Each cell gets a writer of its own that knows nothing of the cell before it, so the comma
      // is put in by hand.
      if (c > 1) pr.cells += ',';
      core::JsonWriter j(pr.cells);
      history::WriteCell(j, q.Columns[c].Type, row, c);
    }
    // Index n lies one past q.Columns, where selectSQL puts _quality. The text is read only when
    // the value is not null.
    pr.quality = qualityMap(row.IsNull(n), row.IsNull(n) ? std::string_view() : row.Text(n));
    out.push_back(std::move(pr));
  }
  // Next returns false at the end and on failure alike; Error tells the two apart.
  return rows->Error();
}

}  // namespace

// --- shared pieces ----------------------------------------------------------------

int64_t unixMicros(core::WallTime t) {
  using namespace std::chrono;
  // floor rounds towards the past on both sides of 1970, where duration_cast would round earlier
  // instants towards zero.
  auto us = floor<microseconds>(t.time_since_epoch());
  return us.count();
}

core::WallTime fromMicros(int64_t us) {
  return core::WallTime(
      std::chrono::duration_cast<core::WallTime::duration>(std::chrono::microseconds(us)));
}

// These PostgreSQL states mean text that does not parse as the column's type, and a number outside
// the type's range. Both can come from a filter value the user typed, so failRead answers them as
// a validation error.
bool badFilterValue(const kel::Err& err) {
  std::string st = store::SQLState(err);
  return st == "22P02" || st == "22003";
}

// ts must stay first: readPage takes column 0 as the stamp. Inactive columns are kept and carry
// their flag.
std::vector<RowColumn> RowColumns(const model::DataTable& t) {
  std::vector<RowColumn> out;
  out.reserve(t.Columns.size() + 1);
  // ID 0 marks a column with no id of its own; tableRows leaves the id field out for it.
  out.push_back(RowColumn{0, std::nullopt, "ts", "timestamptz", true});
  for (const model::Column& c : t.Columns)
    out.push_back(RowColumn{c.ID, c.TagID, c.ColumnName, c.ColumnType, c.Active});
  return out;
}

// Includes ts, so a condition on the stamp finds its type as well.
reports::ColumnTypes TableQuery::Types() const {
  reports::ColumnTypes m;
  for (const RowColumn& c : Columns) m[c.Name] = c.Type;
  return m;
}

// Selects the columns in the order of q.Columns, then _quality. The statement uses $1 and $2 for
// the time range, so callers put From and To first in their arguments and number anything further
// from $3.
Result<std::string> selectSQL(const TableQuery& q) {
  std::string sql = "SELECT ";
  for (const RowColumn& c : q.Columns) {
    // A name cannot be a bound parameter, so it goes into the statement as a quoted identifier,
    // and a name that cannot be quoted ends the build.
    auto id = store::QuoteIdent(c.Name);
    if (!id) return id.err();
    sql += *id + ", ";
  }
  auto table = store::QuoteIdent("data", q.Table.Name);
  if (!table) return table.err();
  // A null bound leaves its side open. The start is included and the end is not, so adjoining
  // ranges share no row. WHERE is present in every case, which lets callers append further
  // conditions with AND.
  sql += "_quality FROM " + *table +
         " WHERE ($1::timestamptz IS NULL OR ts >= $1) AND ($2::timestamptz IS NULL OR ts < $2)";
  return sql;
}

namespace {

// How a column's database text becomes its CSV cell, decided once per column.
enum class CellKind { Integer, Numeric, Float64, Float32, Stamp, Boolean, Text };

// Numeric is matched by prefix because its precision may follow, as in numeric(20,0). An unknown
// type becomes Text and so passes through the formula guard.
CellKind cellKind(std::string_view type) {
  if (type.starts_with("numeric")) return CellKind::Numeric;
  if (integerType(type)) return CellKind::Integer;
  if (type == "double precision") return CellKind::Float64;
  if (type == "real") return CellKind::Float32;
  if (type == "timestamptz") return CellKind::Stamp;
  if (type == "boolean") return CellKind::Boolean;
  return CellKind::Text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An integer as the database writes it: [-]digits.
bool plainInteger(std::string_view t) {
  size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  // Refuses an empty text and a lone minus sign.
  if (i == t.size()) return false;
  for (; i < t.size(); ++i)
    if (!isDigit(t[i])) return false;
  return true;
}

// Whether a float's database text is already what FormatFloatV makes of its value. The
// connections ask for the shortest exact digits (extra_float_digits=1), which are
// FormatFloatV's digits too, so the two agree wherever both use the plain decimal form:
// from 1e-4 up to below 1e6, no trailing zero in the fraction, no leading zero.
bool plainFloat(std::string_view t) {
  size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  const size_t intStart = i;
  while (i < t.size() && isDigit(t[i])) ++i;
  const size_t intDigits = i - intStart;
  // Six digits are the limit because 1000000 is written 1e+06 while 999999 stays as it is. Zero
  // digits refuses NaN, Infinity and texts such as .5.
  if (intDigits == 0 || intDigits > 6) return false;
  const bool zeroInt = t[intStart] == '0';
  // Refuses 007 but lets 0 and -0 through.
  if (zeroInt && intDigits > 1) return false;
  if (i == t.size()) return true;
  if (t[i] != '.') return false;
  const size_t fracStart = ++i;
  while (i < t.size() && isDigit(t[i])) ++i;
  // Refuses an exponent or other trailing text, a bare point as in "1.", and a closing zero: 12.50
  // has to become 12.5.
  if (i != t.size() || i == fracStart || t.back() == '0') return false;
  if (zeroInt) {
    // The count needs no bound check, because the fraction is known here not to end in 0. 0.00012
    // has three zeros and passes; 0.000012 has four and must become 1.2e-05.
    size_t zeros = 0;
    while (t[fracStart + zeros] == '0') ++zeros;
    if (zeros > 3) return false;  // below 1e-4
  }
  return true;
}

// The database's own time stamp form in UTC ("2024-03-05 01:15:00.25+00") appended as
// the export writes instants ("2024-03-05T01:15:00.250000Z"); false, with nothing
// appended, for any other text and for years the program's clock cannot hold.
bool appendDBStamp(std::string& out, std::string_view t) {
  // 22 is the 19 characters of date and time plus the three of +00. The subtraction further down
  // would wrap around for a shorter text.
  if (t.size() < 22 || !t.ends_with("+00")) return false;
  // A d stands for any digit; each other character must match exactly.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  for (size_t i = 0; i < kShape.size(); ++i)
    if (kShape[i] == 'd' ? !isDigit(t[i]) : t[i] != kShape[i]) return false;
  const int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  // These are the whole years that a signed 64-bit count of nanoseconds from 1970 can cover.
  if (year < 1678 || year > 2261) return false;
  // What lies between the seconds and +00. For "2024-03-05 01:15:00.25+00", 25 characters long,
  // that is the three characters ".25".
  std::string_view frac = t.substr(19, t.size() - 22);
  if (!frac.empty()) {
    // A point followed by one to six digits; the upper limit also keeps the padding count below
    // from wrapping.
    if (frac[0] != '.' || frac.size() < 2 || frac.size() > 7) return false;
    frac.remove_prefix(1);
    for (char c : frac)
      if (!isDigit(c)) return false;
  }
  // out may already hold earlier cells, so the T is placed relative to this start. Appending
  // begins only once all checks have passed, which keeps the promise to leave out untouched on
  // false.
  const size_t at = out.size();
  out.append(t.data(), 19);
  out[at + 10] = 'T';
  out += '.';
  out.append(frac);
  // Pads to microseconds: "25" gets four zeros, and a missing fraction gets six.
  out.append(6 - frac.size(), '0');
  out += 'Z';
  return true;
}

// Takes the floats plainFloat refuses. Text that is no number at all is kept behind the formula
// guard, so =1 becomes '=1.
std::string slowFloat(CellKind k, std::string_view text) {
  auto v = history::ParseFloat(text);
  if (!v) return csvSafe(text);
  if (std::isnan(*v)) return "NaN";
  // A real is narrowed to float first, so that its digits are the shortest for 32 bits and not
  // those of the wider double.
  return k == CellKind::Float32 ? core::FormatFloatV(static_cast<float>(*v), 32)
                                : core::FormatFloatV(*v, 64);
}

// Tries the text as it stands, then with T and Z in place of the space and +00. Text that parses
// neither way comes back unchanged, as "not a time" does.
std::string slowStamp(std::string_view text) {
  auto t = core::ParseTime(text);
  if (!t) {
    std::string iso(text);
    if (iso.size() > 10 && iso[10] == ' ') iso[10] = 'T';
    if (iso.ends_with("+00")) iso.replace(iso.size() - 3, 3, "Z");
    t = core::ParseTime(iso);
  }
  if (t) return utcMicros(*t);
  return std::string(text);
}

// Gives the value before CSV quoting. appendCell makes the same choices while writing straight
// into the buffer, so a change to one kind's form belongs in both.
std::string cellValue(CellKind k, bool null, std::string_view text) {
  if (null) return {};
  switch (k) {
    // Kept as text because a double could not hold 18446744073709551615 exactly.
    case CellKind::Numeric:
      return std::string(text);
    case CellKind::Float64:
    case CellKind::Float32:
      if (plainFloat(text)) return std::string(text);
      return slowFloat(k, text);
    case CellKind::Stamp: {
      std::string out;
      if (appendDBStamp(out, text)) return out;
      return slowStamp(text);
    }
    case CellKind::Boolean:
      // Any text other than t or true reads as false.
      return (text == "t" || text == "true") ? "true" : "false";
    case CellKind::Integer:
    case CellKind::Text:
      break;
  }
  return csvSafe(text);
}

// One cell of the download straight into out: the database's text as it stands where it
// already is the CSV form, converted only where it must change.
void appendCell(std::string& out, CellKind k, bool null, std::string_view text) {
  // Nothing is written for a null; the comma the caller adds still keeps the cell's place.
  if (null) return;
  switch (k) {
    case CellKind::Integer:
      // Digits and a minus sign never need quoting, so they go in directly. Anything else leaves
      // the switch for the guarded path at the end.
      if (!plainInteger(text)) break;
      out.append(text);
      return;
    case CellKind::Float64:
    case CellKind::Float32:
      if (!plainFloat(text)) return core::AppendCSVField(out, slowFloat(k, text));
      out.append(text);
      return;
    case CellKind::Stamp:
      // A refused stamp has added nothing to out, so the slow route can start from the same place.
      if (appendDBStamp(out, text)) return;
      return core::AppendCSVField(out, slowStamp(text));
    case CellKind::Boolean:
      out += (text == "t" || text == "true") ? "true" : "false";
      return;
    case CellKind::Text:
      // The cell guard changes only what starts like a formula.
      if (text.empty() || !recipes::FormulaStart(text[0])) return core::AppendCSVField(out, text);
      break;
    case CellKind::Numeric:
      return core::AppendCSVField(out, text);
  }
  // Reached by integers that are not plain and by text starting like a formula. Nulls have already
  // returned, hence the false.
  core::AppendCSVField(out, cellValue(k, false, text));
}

}  // namespace

// Works out the kind on each call, while the export does so once per column.
std::string csvValue(std::string_view type, bool null, std::string_view text) {
  return cellValue(cellKind(type), null, text);
}

std::optional<std::map<std::string, std::string>> qualityMap(bool null, std::string_view text) {
  if (null) return std::nullopt;
  boost::system::error_code ec;
  // With the error code passed in, malformed JSON is reported through ec instead of thrown, and
  // then counts as no map.
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object() || v.as_object().empty()) return std::nullopt;
  std::map<std::string, std::string> m;
  // String values are taken without their quotes; any other value is kept as its JSON text, so
  // {"a":1} gives "1" under a.
  for (const auto& kv : v.as_object())
    m[std::string(kv.key())] =
        kv.value().is_string() ? std::string(kv.value().as_string()) : json::serialize(kv.value());
  return m;
}

// --- handlers -----------------------------------------------------------------------

History::History(Server& srv, HistoryDeps deps) : srv_(srv), d_(deps) {}

// The handlers hold this, so the History object must outlive the routes registered here.
void History::Register(RouteSet& s) {
  auto h = [this](void (History::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("dataTableRows", h(&History::dataTableRows));
  s.Handle("exportCSV", h(&History::exportCSV));
  s.Handle("tagHistory", h(&History::tagHistory));
  s.Handle("appTableRows", h(&History::appTableRows));
  s.Handle("appTagHistory", h(&History::appTagHistory));
  s.Handle("appTableValues", h(&History::appTableValues));
  s.Handle("appTableXY", h(&History::appTableXY));
  s.Handle("exportLog", h(&History::exportLog));
  s.Handle("appTableStatus", h(&History::appTableStatus));
}

// Usable only while no part of the answer has been sent, since it writes an answer of its own.
void History::failRead(Response& w, Request& r, const kel::Err& err) {
  if (badFilterValue(err)) return validationError(w, "where", kBadFilterValue);
  srv_.fail(w, r, err);
}

// False means the request is already answered, so callers just return.
bool History::loadTableQueryOf(Response& w, Request& r, int64_t id, TableQuery& out) {
  auto t = store::GetDataTable(r.ctx, *d_.db, id, false);
  if (!t) {
    srv_.fail(w, r, t.err());
    return false;
  }
  out.Table = std::move(*t);
  // Built from out.Table, because the line above has moved the contents out of t.
  out.Columns = RowColumns(out.Table);
  bool ok = true;
  out.From = timeParam(w, r, "from", ok);
  // Checked between the two parameters, so a bad from ends the request before to is looked at.
  if (!ok) return false;
  out.To = timeParam(w, r, "to", ok);
  return ok;
}

bool History::loadTableQuery(Response& w, Request& r, TableQuery& out) {
  auto id = idParam(w, r, "id");
  if (!id) return false;
  return loadTableQueryOf(w, r, *id, out);
}

// Sets id only when it returns true; on false the answer has been written.
bool History::allowedTable(Response& w, Request& r, std::string_view refusal, int64_t& id) {
  auto got = idParam(w, r, "id");
  if (!got) return false;
  // Loaded once into a local, so the null test and the call below use the same pointer.
  const HistoryAccess* a = access_.load();
  if (!a) {
    writeError(w, "SERVICE_STARTING", "Pages are not available yet");
    return false;
  }
  if (!a->TableAllowed(writer(r), *got)) {
    writeError(w, "FORBIDDEN", refusal);
    return false;
  }
  id = *got;
  return true;
}

void History::dataTableRows(Response& w, Request& r) {
  TableQuery q;
  if (!loadTableQuery(w, r, q)) return;
  tableRows(w, r, q);
}

void History::appTableRows(Response& w, Request& r) {
  int64_t id = 0;
  // The check runs before the table is loaded, and the id it returns is the very one that is read.
  if (!allowedTable(w, r, "No table on your pages shows this data.", id)) return;
  TableQuery q;
  if (!loadTableQueryOf(w, r, id, q)) return;
  tableRows(w, r, q);
}

// Serves both row handlers. Pages run backwards in time, each cursor being the stamp below which
// the next page starts.
void History::tableRows(Response& w, Request& r, const TableQuery& q) {
  auto limit = intParam(w, r, "limit", 100, 1, 1000);
  if (!limit) return;
  std::optional<core::WallTime> cursor;
  if (std::string c = r.Query("cursor"); !c.empty()) {
    int64_t us = 0;
    auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), us);
    // The whole text must be one number that fits 64 bits: 12x stops early and is refused, and an
    // overflow sets ec.
    if (ec != std::errc() || p != c.data() + c.size())
      return validationError(w, "cursor", "cursor must be a value returned as nextCursor");
    cursor = fromMicros(us);
  }
  std::vector<reports::WhereCond> where;
  if (!whereParam(w, r, where) || !filterFits(w, q, where)) return;

  auto base = selectSQL(q);
  if (!base) return srv_.fail(w, r, base.err());
  store::Args args{store::Arg(q.From), store::Arg(q.To)};
  std::string filter = reports::CondSQL(q.Types(), where, args);
  std::string sql = *base;
  if (!filter.empty()) sql += " AND " + filter;
  // Read after CondSQL, which adds the filter's values to args. Without a filter n is 2, so the
  // cursor is $3 and the limit $4.
  const size_t n = args.size();
  std::string page = sql + fmt::format(" AND (${0}::timestamptz IS NULL OR ts < ${0})", n + 1) +
                     fmt::format(" ORDER BY ts DESC LIMIT ${}", n + 2);
  // A copy, because the tie query below needs the same range and filter values without the cursor
  // and limit.
  store::Args pageArgs = args;
  pageArgs.emplace_back(cursor);
  pageArgs.emplace_back(*limit);

  std::vector<PageRow> rows;
  if (kel::Err e = readPage(r.ctx, *d_.db, q, page, pageArgs, rows)) return failRead(w, r, e);
  std::optional<int64_t> next;
  // A full page may have cut through rows that share its last stamp. All rows of that stamp are
  // read again without a limit and replace the partial run. With limit 3 and stamps 50, 40, 40, 40
  // the page first ends at the second 40; two rows are dropped, three added, and four are sent
  // with cursor 40.
  if (static_cast<int64_t>(rows.size()) == *limit) {
    const int64_t last = rows.back().us;
    store::Args tieArgs = args;
    tieArgs.emplace_back(fromMicros(last));
    std::vector<PageRow> ties;
    if (kel::Err e =
            readPage(r.ctx, *d_.db, q, sql + fmt::format(" AND ts = ${}", n + 1), tieArgs, ties))
      return failRead(w, r, e);
    while (!rows.empty() && rows.back().us == last) rows.pop_back();
    for (PageRow& t : ties) rows.push_back(std::move(t));
    // The next page asks for ts below this, so it neither repeats nor skips a row. If nothing
    // older remains, that page is empty and has no cursor.
    next = last;
  }

  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("columns").BeginArray();
    for (const RowColumn& c : q.Columns) {
      j.BeginObject();
      if (c.ID != 0) j.Field("id", c.ID);
      if (c.TagID) j.Field("tagId", *c.TagID);
      j.Field("name", c.Name).Field("type", c.Type).Field("active", c.Active);
      j.EndObject();
    }
    j.EndArray().Key("rows").BeginArray();
    for (const PageRow& pr : rows) {
      j.BeginArray().String(core::FormatTime(fromMicros(pr.us)));
      // The cells are finished JSON and go in as they are; they are empty when the table has no
      // column besides ts.
      if (!pr.cells.empty()) j.Raw(pr.cells);
      j.EndArray();
    }
    j.EndArray().Key("quality").BeginArray();
    for (const PageRow& pr : rows) {
      // quality runs parallel to rows, so a row without a map still needs its null to keep the
      // later indexes aligned.
      if (!pr.quality) {
        j.Null();
        continue;
      }
      j.BeginObject();
      for (const auto& [k, v] : *pr.quality) j.Field(k, v);
      j.EndObject();
    }
    j.EndArray().Key("nextCursor");
    if (next)
      j.String(std::to_string(*next));
    else
      j.Null();
    j.EndObject();
  });
}

// Has two phases: until the header is sent, failures get a proper error answer; after that they
// can only be logged.
void History::exportCSV(Response& w, Request& r) {
  TableQuery q;
  if (!loadTableQuery(w, r, q)) return;
  std::vector<reports::WhereCond> where;
  if (!whereParam(w, r, where) || !filterFits(w, q, where)) return;
  auto base = selectSQL(q);
  if (!base) return srv_.fail(w, r, base.err());
  store::Args args{store::Arg(q.From), store::Arg(q.To)};
  std::string filter = reports::CondSQL(q.Types(), where, args);
  std::string sql = *base;
  if (!filter.empty()) sql += " AND " + filter;
  // Oldest first and without a limit, unlike the paged read.
  sql += " ORDER BY ts";

  auto rows = d_.db->Query(r.ctx, sql, args);
  if (!rows) return failRead(w, r, rows.err());
  // The first row shows whether the statement runs at all; until then a failure is
  // still a JSON answer.
  bool any = rows->Next();
  // No row and no error is an empty result, which still produces a file with its header line.
  if (!any && rows->Error()) return failRead(w, r, rows->Error());

  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + q.Table.Name + ".csv\"");
  w.WriteHeader(200);
  bool clientGone = false;
  const int n = static_cast<int>(q.Columns.size());
  std::vector<CellKind> kinds;
  // kinds[c] belongs to q.Columns[c] and to result column c.
  for (const RowColumn& c : q.Columns) kinds.push_back(cellKind(c.Type));
  // The rows go into one reused buffer, handed on whenever it holds a piece's worth.
  std::string out;
  // The extra room lets a usual row run past the threshold without the buffer growing.
  out.reserve(kCSVBuffer + 1024);
  // The byte-order mark makes spreadsheet programs read the file as UTF-8, as they do
  // the background export's file.
  out += "\xEF\xBB\xBF";
  for (const RowColumn& c : q.Columns) {
    core::AppendCSVField(out, c.Name);
    out += ',';
  }
  out += "_quality\n";
  int64_t count = 0;
  auto flush = [&] {
    if (!out.empty()) w.Write(out);
    out.clear();
    // The only place that notices a departed client, so the loop may go on for up to 1000 more
    // rows before it stops.
    if (kel::Err e = w.Flush()) clientGone = true;
  };
  // Starts from the row already fetched above; calling Next first would lose it.
  for (bool more = any; more && !clientGone; more = rows->Next()) {
    const store::Row& row = rows->Current();
    for (int c = 0; c < n; ++c) {
      const bool null = row.IsNull(c);
      appendCell(out, kinds[c], null, null ? std::string_view() : row.Text(c));
      out += ',';
    }
    // The map is parsed and written anew, giving compact text with sorted keys. Its JSON quotes
    // and commas are why it goes through AppendCSVField.
    if (!row.IsNull(n)) core::AppendCSVField(out, compactQuality(qualityMap(false, row.Text(n))));
    out += '\n';
    if (out.size() >= kCSVBuffer) {
      w.Write(out);
      out.clear();
    }
    if (++count % kCSVFlushRows == 0) flush();
  }
  // The 200 has been sent by now, so a read that breaks off shows only in the log. Errors after
  // the client left are not logged.
  if (!clientGone && rows->Error())
    srv_.log().Error("csv export failed", {{"table", q.Table.Name}, {"err", rows->Error().Text()}});
  rows->Close();
  // Sends what is left below the buffer threshold, including the header line when there were no
  // rows.
  if (!clientGone) flush();
}

}  // namespace kel::api
