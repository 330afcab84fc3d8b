/*
 * Keeps record tables, their rows and the rows' history in PostgreSQL, and turns them to and from
 * JSON. A row's cells lie in one jsonb column: RowJSON makes its text on the way in, and on the
 * way out decodeInto runs a streaming parser whose rowHandler fills a RowMap. Reads and writes of
 * whole rows share one column list and one scanner, so a write hands back the row as the database
 * left it. LiveRowData goes round that scanner and reads chosen cells through COPY, with shortcuts
 * that must agree with the parser. The functions work on the caller's query handle and commit
 * nothing themselves, so steps that belong together need one transaction around them.
 */
#include "internal/records/store.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "internal/core/csv.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/errors.hpp"

namespace kel::records {

namespace json = boost::json;

namespace {

// scanTable reads these by position, so the order here and in its Scan must change together. The
// jsonb columns are cast to text because core::ParseJSON takes text.
constexpr std::string_view kTableCols =
    "SELECT id, name, description, columns::text, options::text, created_at, updated_at "
    "FROM record_tables ";

// scanRowInto counts on this list having 16 columns with data second, at index 1. A column added
// here needs its place in both of that function's branches and in the count it compares with.
constexpr std::string_view kRowCols =
    "id, data::text, status, revision, version, created_at, created_by, updated_at, "
    "updated_by, approved_at, approved_by, approved_role, approve_comment, deleted_at, "
    "deleted_by, delete_reason";

Result<Table> scanTable(const store::Row& row) {
  Table t;
  std::string cols, opts;
  if (kel::Err e = row.Scan(t.ID, t.Name, t.Description, cols, opts, t.CreatedAt, t.UpdatedAt))
    return e;
  auto cv = core::ParseJSON(cols);
  // The id is already scanned by now, so each decoding error can name the table it came from.
  if (!cv) return kel::Err::Wrap(cv.err(), "record table {} columns", t.ID);
  auto c = ColumnsFromJSON(*cv);
  if (!c) return kel::Err::Wrap(c.err(), "record table {} columns", t.ID);
  auto ov = core::ParseJSON(opts);
  if (!ov) return kel::Err::Wrap(ov.err(), "record table {} options", t.ID);
  auto o = OptionsFromJSON(*ov);
  if (!o) return kel::Err::Wrap(o.err(), "record table {} options", t.ID);
  t.Columns = std::move(*c);
  t.Opts = std::move(*o);
  return t;
}

// Into r in place, the data decoded straight from the result's text: a whole table's
// rows are neither copied nor moved once more each.
kel::Err scanRowInto(const store::Row& row, Row& r) {
  // The path further down walks the columns by index and reads data where it lies, so it is kept
  // for exactly 16 columns and a data that is not null. Any other shape goes through Scan as a
  // whole, with data copied into a string first.
  if (row.Columns() != 16 || row.IsNull(1)) {
    std::string data;
    if (kel::Err e = row.Scan(r.ID, data, r.Status, r.Revision, r.Version, r.CreatedAt, r.CreatedBy,
                              r.UpdatedAt, r.UpdatedBy, r.ApprovedAt, r.ApprovedBy, r.ApprovedRole,
                              r.ApproveComment, r.DeletedAt, r.DeletedBy, r.DeleteReason))
      return e;
    auto d = DecodeRow(data);
    if (!d) return kel::Err::Wrap(d.err(), "record row {} data", r.ID);
    r.Data = std::move(*d);
    return {};
  }
  kel::Err err;
  int col = 0;
  // The fold runs left to right, one column per argument. After the first error nothing more is
  // scanned and that error is the one kept.
  auto scan = [&](auto&... out) { ((err = err ? err : store::ScanColumn(row, col++, out)), ...); };
  scan(r.ID);
  // Steps over index 1, so that status is read from index 2.
  ++col;  // data
  scan(r.Status, r.Revision, r.Version, r.CreatedAt, r.CreatedBy, r.UpdatedAt, r.UpdatedBy,
       r.ApprovedAt, r.ApprovedBy, r.ApprovedRole, r.ApproveComment, r.DeletedAt, r.DeletedBy,
       r.DeleteReason);
  if (err) return err;
  auto d = DecodeRow(row.Text(1));
  if (!d) return kel::Err::Wrap(d.err(), "record row {} data", r.ID);
  r.Data = std::move(*d);
  return {};
}

Result<Row> scanRow(const store::Row& row) {
  Row r;
  if (kel::Err e = scanRowInto(row, r)) return e;
  return r;
}

// Serves the INSERT and UPDATE statements with RETURNING. No row means that the WHERE matched
// nothing, which becomes NotFound, but the result's own error is asked for first so that a failed
// statement is not taken for a missing row.
Result<Row> oneRow(const core::Context& ctx, store::Q& q, const std::string& sql,
                   const store::Args& args) {
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return rows.err();
  if (!rows->Next()) {
    if (kel::Err e = rows->Error()) return e;
    return store::NotFound();
  }
  // Decoded before Close, since the data text is read straight from the result.
  auto r = scanRow(rows->Current());
  rows->Close();
  return r;
}

std::string toJSON(const std::vector<Column>& c) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, c);
  return out;
}

std::string toJSON(const Options& o) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, o);
  return out;
}

// Tries a whole number, then a decimal one, and keeps the text itself when neither reader takes
// it. LiveRowData calls this too, so a number cell comes out the same by either way.
Value normalise(const std::string& text) {
  if (auto i = core::csvWholeNumber(text)) return Value::Of(*i);
  if (auto d = core::csvNumber(text)) return Value::Of(*d);
  return Value::Number(text);
}

// Builds the row map from the parser's events: top-level values become cells, nested
// lists and objects their compact JSON text, numbers keep their text until normalised.
struct rowHandler {
  // The parser demands these four limits of its handler; the largest size_t leaves sizes unbounded
  // here.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit rowHandler(RowMap* o) : out(o) {}
  RowMap* out;
  const std::set<std::string>* only = nullptr;  // when set, the cells kept
  bool fill = false;                            // keep the cells out already holds
  // The count of open objects and lists: 0 outside the row's object, 1 among its cells, more
  // inside a nested value. In {"a":[5]} the 5 arrives at depth 2, so it goes to the writer and not
  // to put.
  int depth = 0;
  bool notObject = false;
  // The current cell is not kept: it is parsed past, and nothing of it is built.
  bool skip = false;
  // The parser may deliver a key, string or number in pieces. They gather in part and numText
  // until the closing event brings the last piece, and both must be empty again before the next
  // token.
  std::string key, part, numText, nested;
  std::unique_ptr<core::JsonWriter> w;

  // The parser stops when a handler returns false and needs ec set for it. The flag lets
  // decodeInto tell a well-formed value that is no object from broken JSON.
  bool fail(json::error_code& ec) {
    notObject = true;
    ec = json::error::syntax;
    return false;
  }
  // With a repeated key the last value wins in a plain decode and the first in a fill:
  // {"a":1,"a":2} gives 2 or 1.
  void put(Value v) {
    if (fill)
      out->try_emplace(key, std::move(v));
    else
      (*out)[key] = std::move(v);
  }
  // The row's own object gets no writer; a nested value gets a new one when it opens at depth 1,
  // and deeper ones write into the same text. For {"a":{"b":[1]}} the writer starts at a's object
  // and also takes b's list. The depth rises for skipped values too, so that end finds the right
  // level.
  bool begin(json::error_code& ec, bool object) {
    if (depth == 0) {
      if (!object) return fail(ec);
    } else if (!skip) {
      if (depth == 1) {
        nested.clear();
        w = std::make_unique<core::JsonWriter>(nested);
      }
      object ? w->BeginObject() : w->BeginArray();
    }
    ++depth;
    return true;
  }
  bool end(bool object) {
    // Lowered first, so 1 now means that a cell's nested value has just closed and its text is
    // complete, and 0 that the row itself has ended.
    --depth;
    if (depth == 0 || skip) return true;
    object ? w->EndObject() : w->EndArray();
    if (depth == 1) put(Value::Raw(std::move(nested)));
    return true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) { return begin(ec, true); }
  bool on_object_end(std::size_t, json::error_code&) { return end(true); }
  bool on_array_begin(json::error_code& ec) { return begin(ec, false); }
  bool on_array_end(std::size_t, json::error_code&) { return end(false); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    // At depth 1 skip still speaks of the cell before, as on_key has not yet judged this name.
    // Without the depth test a name delivered in pieces after a skipped cell would lose its
    // beginning.
    if (!skip || depth == 1) part.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) {
      part.append(s.data(), s.size());
      key = std::move(part);
      // Decided once per cell, before its value arrives; everything nested in the value then
      // follows the same answer.
      skip = (only && !only->contains(key)) || (fill && out->contains(key));
    } else if (!skip) {
      part.append(s.data(), s.size());
      w->Key(part);
    }
    // A moved-from string has no promised content, so it is cleared explicitly on both paths.
    part.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skip) part.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth == 0) return fail(ec);
    if (skip) return true;
    part.append(s.data(), s.size());
    if (depth == 1)
      put(Value::Of(std::move(part)));
    else
      w->String(part);
    part.clear();
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    if (!skip) numText.append(s.data(), s.size());
    return true;
  }
  // Works from the digits as written and ignores the value the parser converted. A nested 1.10
  // therefore stays 1.10 in the cell's text, and only a number directly in a cell is normalised.
  bool number(json::string_view s, json::error_code& ec) {
    if (depth == 0) return fail(ec);
    if (skip) return true;
    numText.append(s.data(), s.size());
    if (depth == 1)
      put(normalise(numText));
    else
      w->Raw(numText);
    numText.clear();
    return true;
  }
  bool on_int64(int64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, json::error_code& ec) {
    if (depth == 0) return fail(ec);
    if (skip) return true;
    if (depth == 1)
      put(Value::Of(b));
    else
      w->Bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    if (depth == 0) return true;  // no object: an empty map
    if (skip) return true;
    if (depth == 1)
      put(Value::Null());
    else
      w->Null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// For history values, which are parsed to a tree first. Whole numbers become doubles here, unlike
// in normalise, and lists and objects are kept as their JSON text.
Value plainValue(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return Value::Null();
    case json::kind::bool_:
      return Value::Of(v.get_bool());
    case json::kind::int64:
      return Value::Of(static_cast<double>(v.get_int64()));
    case json::kind::uint64:
      return Value::Of(static_cast<double>(v.get_uint64()));
    case json::kind::double_:
      return Value::Of(v.get_double());
    case json::kind::string:
      return Value::Of(std::string(v.get_string()));
    default:
      return Value::Raw(core::ToJSON(v));
  }
}

// An SQL NULL and a stored JSON null both read back as a null value. valueJSON goes the other way
// and turns a null value into no text, which is stored as SQL NULL.
Result<Value> historyValue(const std::optional<std::string>& text) {
  if (!text) return Value::Null();
  auto v = core::ParseJSON(*text);
  if (!v) return v.err();
  return plainValue(*v);
}

Result<std::optional<std::string>> valueJSON(const Value& v) {
  if (v.IsNull()) return std::optional<std::string>();
  std::string out;
  core::JsonWriter w(out);
  if (kel::Err e = WriteValue(w, v)) return e;
  return std::optional<std::string>(std::move(out));
}

}  // namespace

namespace {
// On an error out may already hold the cells read before it. DecodeRow drops them with its local
// map; after a failed FillRow the caller still has them.
kel::Err decodeInto(std::string_view text, RowMap& out, const std::set<std::string>* only,
                    bool fill) {
  json::parse_options opts;
  opts.max_depth = 64;
  // A fresh row is gathered in an array kept between calls and then moved into one of
  // its exact size: growing each row's own array cell by cell costs an allocation a step.
  thread_local RowMap scratch;
  // A map that already has cells is parsed into directly, because a fill has to see them to know
  // which to keep.
  const bool fresh = out.empty();
  json::basic_parser<rowHandler> p(opts, fresh ? &scratch : &out);
  p.handler().only = only;
  p.handler().fill = fill;
  json::error_code ec;
  // The false says that no more input follows, so a text cut short is an error and not a pause.
  p.write_some(false, text.data(), text.size(), ec);
  if (fresh) out.TakeFrom(scratch);
  // Asked before ec, which is set in this case as well and would give a less telling message.
  if (p.handler().notObject) return kel::Err::New("record row data is not a JSON object");
  if (ec) return kel::Err::Newf("record row data: {}", ec.message());
  return {};
}
}  // namespace

Result<RowMap> DecodeRow(std::string_view text) {
  RowMap out;
  if (kel::Err e = decodeInto(text, out, nullptr, false)) return e;
  return out;
}

// Adds the cells that out lacks and leaves those it has. With out holding a=1, the text
// {"a":2,"b":3} gives a=1, b=3.
kel::Err FillRow(std::string_view text, RowMap& out) {
  return decodeInto(text, out, nullptr, true);
}

Result<Table> GetTable(const core::Context& ctx, store::Q& q, int64_t id, bool forUpdate) {
  std::string sql = std::string(kTableCols) + "WHERE id = $1";
  // The lock lasts until the transaction ends, so it protects a read followed by a write only when
  // both run in the same one.
  if (forUpdate) sql += " FOR UPDATE";
  auto rows = q.Query(ctx, sql, {id});
  if (!rows) return rows.err();
  if (!rows->Next()) {
    if (kel::Err e = rows->Error()) return e;
    return store::NotFound();
  }
  auto t = scanTable(rows->Current());
  rows->Close();
  return t;
}

Result<std::pair<std::vector<Table>, std::map<int64_t, int64_t>>> ListTables(
    const core::Context& ctx, store::Q& q) {
  std::vector<Table> tables;
  {
    // The block ends the first result before the second query goes out on the same handle.
    auto rows = q.Query(ctx, std::string(kTableCols) + "ORDER BY lower(name), id");
    if (!rows) return rows.err();
    while (rows->Next()) {
      auto t = scanTable(rows->Current());
      if (!t) return t.err();
      tables.push_back(std::move(*t));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  // Counts only rows that are not deleted. A table without such rows has no entry at all, so a
  // reader of the map must take a missing id as 0.
  std::map<int64_t, int64_t> counts;
  auto rows = q.Query(ctx,
                      "SELECT table_id, count(*) FROM record_rows WHERE deleted_at IS NULL "
                      "GROUP BY table_id");
  if (!rows) return rows.err();
  while (rows->Next()) {
    int64_t id = 0, n = 0;
    if (kel::Err e = rows->Scan(id, n)) return e;
    counts[id] = n;
  }
  if (kel::Err e = rows->Error()) return e;
  return std::pair{std::move(tables), std::move(counts)};
}

Result<int64_t> SaveTable(const core::Context& ctx, store::Q& q, const Table& t) {
  // Only a unique violation is reworded, as a conflict on the name field; other errors pass
  // through unchanged.
  auto taken = [](kel::Err e) -> kel::Err {
    if (store::UniqueViolation(e))
      return store::NewConflict("VALIDATION_FAILED", "name",
                                "A record table with this name already exists.");
    return e;
  };
  // An ID of 0 marks a table not yet stored and leads to the INSERT. Any other ID must exist, or
  // the UPDATE touches no row and the answer is NotFound.
  if (t.ID != 0) {
    auto r = q.Exec(ctx,
                    "UPDATE record_tables SET name = $2, description = $3, columns = $4::jsonb, "
                    "options = $5::jsonb, updated_at = now() WHERE id = $1",
                    {t.ID, t.Name, t.Description, toJSON(t.Columns), toJSON(t.Opts)});
    if (!r) return taken(r.err());
    if (r->rowsAffected == 0) return store::NotFound();
    return t.ID;
  }
  int64_t id = 0;
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO record_tables (name, description, columns, options) "
                          "VALUES ($1, $2, $3::jsonb, $4::jsonb) RETURNING id",
                          {t.Name, t.Description, toJSON(t.Columns), toJSON(t.Opts)})
                   .Scan(id);
  if (e) return taken(e);
  return id;
}

kel::Err DeleteTable(const core::Context& ctx, store::Q& q, int64_t id) {
  auto r = q.Exec(ctx, "DELETE FROM record_tables WHERE id = $1", {id});
  if (!r) return r.err();
  // A statement that ran but matched no id is told as NotFound, not as success.
  if (r->rowsAffected == 0) return store::NotFound();
  return {};
}

Result<std::vector<Row>> Rows(const core::Context& ctx, store::Q& q, int64_t table,
                              bool includeDeleted) {
  std::string sql = "SELECT " + std::string(kRowCols) + " FROM record_rows WHERE table_id = $1";
  if (!includeDeleted) sql += " AND deleted_at IS NULL";
  // Ordered by id, so when a table exceeds the cap it is the highest ids that are left out.
  sql += " ORDER BY id LIMIT " + std::to_string(kMaxRows);
  auto rows = q.Query(ctx, sql, {table});
  if (!rows) return rows.err();
  std::vector<Row> out;
  while (rows->Next())
    if (kel::Err e = scanRowInto(rows->Current(), out.emplace_back())) return e;
  if (kel::Err e = rows->Error()) return e;
  return out;
}

namespace {
// A field of COPY's text format as it was: backslash escapes undone.
std::string_view copyField(std::string_view f, std::string& buf) {
  // The result points into f or into buf, so it holds only until buf is used again or the line
  // goes away.
  if (f.find('\\') == std::string_view::npos) return f;
  buf.clear();
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    // A backslash before any other character yields that character, so a doubled one becomes a
    // single one. One at the very end has nothing to escape and is kept.
    if (c == '\\' && i + 1 < f.size()) {
      c = f[++i];
      switch (c) {
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'v':
          c = '\v';
          break;
        default:
          break;
      }
    }
    buf.push_back(c);
  }
  return buf;
}
}  // namespace

// Through COPY: a query's rows each come as a result of their own, which costs more
// than decoding their cells. COPY takes no parameters, so the cell names travel in a
// setting of the transaction, each read once by a subquery the server runs before the
// rows; the table id and the cell positions are numbers and go into the text as such.
Result<std::vector<RowData>> LiveRowData(const core::Context& ctx, store::Tx& tx, int64_t table,
                                         const std::vector<std::string>& cells,
                                         const std::function<void(const RowData&)>& afterRow) {
  std::string sql = "COPY (SELECT id, status";
  if (!cells.empty()) {
    // The last argument, true, limits the setting to the current transaction, which is why a
    // store::Tx is required and why the COPY must run within it.
    if (kel::Err e =
            tx.QueryRow(ctx, "SELECT set_config('kel.import_cells', $1, true)", {cells}).Error())
      return e;
    // PostgreSQL arrays count from 1. For two cells the subscripts are 1 and 2, and the columns
    // follow id and status in the order of cells, which is how each line is read back.
    for (size_t i = 1; i <= cells.size(); ++i)
      sql += ", data->(SELECT (current_setting('kel.import_cells')::text[])[" + std::to_string(i) +
             "])";
  }
  sql += " FROM record_rows WHERE table_id = " + std::to_string(table) +
         " AND deleted_at IS NULL ORDER BY id LIMIT " + std::to_string(kMaxRows) + ") TO STDOUT";
  // Each cell's value is decoded as the only cell of an object, so that it reads exactly
  // as it would within the whole data.
  std::vector<std::string> heads;
  // The name is escaped once here and not for each row. A cell qty gives {"qty": and with the
  // value [1,2] and a closing brace that makes {"qty":[1,2]}.
  for (const std::string& c : cells) {
    std::string h = "{";
    core::JsonWriter w(h);
    w.String(c);
    heads.push_back(std::move(h) + ":");
  }
  std::vector<RowData> out;
  kel::Err bad;
  std::string partial, buf, one;
  auto line = [&](std::string_view l) {
    RowData& r = out.emplace_back();
    size_t at = 0;
    auto field = [&]() -> std::optional<std::string_view> {
      // Past the end means no field is left, while exactly at the end is still an empty one. Take
      // 7, a tab and draft, 7 characters: id moves at to 2, status moves it to 8, and a third call
      // finds nothing.
      if (at > l.size()) return std::nullopt;
      size_t tab = l.find('\t', at);
      if (tab == std::string_view::npos) tab = l.size();
      std::string_view f = l.substr(at, tab - at);
      at = tab + 1;
      return f;
    };
    auto id = field();
    auto status = field();
    if (!id || !status) {
      bad = kel::Err::New("record rows: a malformed copy line");
      return;
    }
    // idText may lie in buf, so the number is read before status is unescaped into the same
    // buffer.
    std::string_view idText = copyField(*id, buf);
    if (std::from_chars(idText.data(), idText.data() + idText.size(), r.ID).ec != std::errc()) {
      bad = kel::Err::New("record rows: a malformed row id");
      return;
    }
    r.Status = std::string(copyField(*status, buf));
    for (size_t i = 0; i < cells.size(); ++i) {
      auto f = field();
      if (!f) {
        bad = kel::Err::New("record rows: a malformed copy line");
        return;
      }
      // Compared before unescaping, which would turn the marker into a plain N. A cell stored as
      // JSON null is different: it arrives as the word null and is kept as a null value.
      if (*f == "\\N") continue;  // the row has no such cell
      const std::string_view v = copyField(*f, buf);
      // A plain text, a number or a word reads as the object's parser would read it.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"' &&
          v.find_first_of("\\\"", 1) == v.size() - 1) {
        r.Data.try_emplace(cells[i], Value::Of(std::string(v.substr(1, v.size() - 2))));
        continue;
      }
      // In JSON only a number starts with a minus or a digit, so the first character settles it.
      if (!v.empty() && (v.front() == '-' || (v.front() >= '0' && v.front() <= '9'))) {
        r.Data.try_emplace(cells[i], normalise(std::string(v)));
        continue;
      }
      if (v == "true" || v == "false") {
        r.Data.try_emplace(cells[i], Value::Of(v == "true"));
        continue;
      }
      if (v == "null") {
        r.Data.try_emplace(cells[i], Value::Null());
        continue;
      }
      // What remains is strings with escapes, lists and objects. These go through the real parser,
      // which adds the one cell to those the row already has.
      one = heads[i];
      one += v;
      one += '}';
      if (kel::Err e = decodeInto(one, r.Data, nullptr, false)) {
        bad = kel::Err::Wrap(e, "record row {} data", r.ID);
        return;
      }
    }
  };
  // The sink never fails: that would give the connection up. The first fault is kept.
  auto copied = tx.CopyTo(ctx, sql, [&](std::string_view chunk) -> kel::Err {
    if (bad) return {};
    // The server sends a row per message: whole lines are read where they lie.
    auto read = [&](std::string_view l) {
      // afterRow gets a reference into out, which the next row may move, so it must not be kept
      // beyond the call. A row with a fault is not passed on.
      line(l);
      if (afterRow && !bad) afterRow(out.back());
    };
    // Holds only if nothing is carried over and the chunk is exactly one line. A newline inside a
    // cell comes escaped, so a bare one always ends a row.
    if (partial.empty() && chunk.ends_with('\n') && chunk.find('\n') == chunk.size() - 1) {
      read(chunk.substr(0, chunk.size() - 1));
      return {};
    }
    // Lines split between chunks are joined here. With "1, tab, dra" held and "ft, newline, 2"
    // arriving, the row 1 draft is read and the 2 stays for the next chunk. The erase waits until
    // the loop is done, since the lines read are views into partial.
    partial.append(chunk);
    size_t start = 0;
    for (size_t nl; !bad && (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
      read(std::string_view(partial).substr(start, nl - start));
    partial.erase(0, start);
    return {};
  });
  if (!copied) return copied.err();
  // Asked before partial, because a fault stops the reading early and may leave text there that is
  // no sign of a cut-off copy.
  if (bad) return bad;
  if (!partial.empty()) return kel::Err::New("record rows: the copy ended inside a line");
  return out;
}

Result<std::unordered_map<int64_t, std::string>> RowTexts(const core::Context& ctx, store::Q& q,
                                                          int64_t table,
                                                          const std::vector<int64_t>& ids) {
  std::unordered_map<int64_t, std::string> out;
  // Nothing asked for, so no query is sent. Ids that are unknown or belong to another table are
  // simply absent from the result, and deleted rows are included.
  if (ids.empty()) return out;
  auto rows = q.Query(
      ctx, "SELECT id, data::text FROM record_rows WHERE table_id = $1 AND id = ANY($2::bigint[])",
      {table, ids});
  if (!rows) return rows.err();
  out.reserve(ids.size());
  while (rows->Next()) {
    int64_t id = 0;
    std::string data;
    if (kel::Err e = rows->Scan(id, data)) return e;
    out.emplace(id, std::move(data));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<std::map<int64_t, Row>> GetRows(const core::Context& ctx, store::Q& q, int64_t table,
                                       const std::vector<int64_t>& ids, bool forUpdate) {
  std::string sql = "SELECT " + std::string(kRowCols) +
                    " FROM record_rows WHERE table_id = $1 AND id = ANY($2::bigint[])";
  // The map sorts by id anyway; the order here is for the locks. Two calls with overlapping ids
  // take them in the same sequence and so do not end up waiting for each other.
  if (forUpdate) sql += " ORDER BY id FOR UPDATE";
  auto rows = q.Query(ctx, sql, {table, ids});
  if (!rows) return rows.err();
  std::map<int64_t, Row> out;
  while (rows->Next()) {
    auto r = scanRow(rows->Current());
    if (!r) return r.err();
    out.emplace(r->ID, std::move(*r));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<Row> InsertRow(const core::Context& ctx, store::Q& q, int64_t table, const RowMap& data,
                      std::string_view user) {
  // Encoded before anything is sent, so a value that cannot be written leaves the database
  // untouched. Columns the INSERT does not name get their defaults, and RETURNING brings those
  // back.
  auto text = RowJSON(data);
  if (!text) return text.err();
  return oneRow(ctx, q,
                "INSERT INTO record_rows (table_id, data, created_by, updated_by) VALUES ($1, "
                "$2::jsonb, $3, $3) RETURNING " +
                    std::string(kRowCols),
                {table, *text, user});
}

// Replaces the whole data, so cells missing from the map are gone afterwards. Only the id is
// matched: table, version and status are not compared here, and a caller that depends on them has
// to check them first, under a lock such as GetRows can take.
Result<Row> UpdateRow(const core::Context& ctx, store::Q& q, int64_t row, const RowMap& data,
                      std::string_view user) {
  auto text = RowJSON(data);
  if (!text) return text.err();
  return oneRow(ctx, q,
                "UPDATE record_rows SET data = $2::jsonb, version = version + 1, updated_at = "
                "now(), updated_by = $3 WHERE id = $1 RETURNING " +
                    std::string(kRowCols),
                {row, *text, user});
}

Result<Row> SetState(const core::Context& ctx, store::Q& q, int64_t row, Action a,
                     const StateArgs& args) {
  std::string_view fragment;
  // The row is $1 in each statement, and each case appends its values from $2 on in the order its
  // fragment numbers them. Approve binds user, role and text as $2, $3 and $4.
  store::Args bound{row};
  switch (a) {
    case Action::Approve:
      fragment =
          "status='approved', approved_at=now(), approved_by=$2, approved_role=$3, "
          "approve_comment=$4, updated_by=$2";
      bound.insert(bound.end(), {args.user, args.role, args.text});
      break;
    case Action::Revise:
      // The approval columns keep their values; only the status and the revision change, so
      // revision 2 becomes a draft of revision 3.
      fragment = "status='draft', revision=revision+1, updated_by=$2";
      bound.emplace_back(args.user);
      break;
    case Action::Delete:
      fragment = "deleted_at=now(), deleted_by=$2, delete_reason=$3, updated_by=$2";
      bound.insert(bound.end(), {args.user, args.text});
      break;
    case Action::Restore:
      // Goes back to NULL and empty texts, which is what makes WriteJSON leave the deletion fields
      // out again.
      fragment = "deleted_at=NULL, deleted_by='', delete_reason='', updated_by=$2";
      bound.emplace_back(args.user);
      break;
  }
  return oneRow(ctx, q,
                "UPDATE record_rows SET " + std::string(fragment) +
                    ", version=version+1, updated_at=now() WHERE id=$1 RETURNING " +
                    std::string(kRowCols),
                bound);
}

// Writes one entry per changed field, or a single one with an empty field name when nothing
// changed, so that the action itself is still recorded. It stops at the first error, and entries
// already written go away only if the caller rolls back.
kel::Err AddHistory(const core::Context& ctx, store::Q& q, int64_t table, int64_t row, int revision,
                    std::string_view user, std::string_view action, std::string_view reason,
                    const Changes& changes) {
  constexpr std::string_view sql =
      "INSERT INTO record_history (table_id, row_id, username, action, field, old_value, "
      "new_value, reason, revision) VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7::jsonb, $8, $9)";
  if (changes.empty()) {
    auto r = q.Exec(ctx, sql, {table, row, user, action, "", nullptr, nullptr, reason, revision});
    return r ? kel::Err() : r.err();
  }
  for (const auto& [field, ch] : changes) {
    auto o = valueJSON(ch.first);
    if (!o) return o.err();
    auto n = valueJSON(ch.second);
    if (!n) return n.err();
    auto r = q.Exec(ctx, sql, {table, row, user, action, field, *o, *n, reason, revision});
    if (!r) return r.err();
  }
  return {};
}

Result<std::vector<Change>> History(const core::Context& ctx, store::Q& q, int64_t table,
                                    int64_t row) {
  // Newest first, with the id settling entries of the same ts, so the limit cuts off the oldest.
  auto rows = q.Query(ctx,
                      "SELECT ts, username, action, field, old_value::text, new_value::text, "
                      "reason, revision FROM record_history WHERE table_id = $1 AND row_id = $2 "
                      "ORDER BY ts DESC, id DESC LIMIT " +
                          std::to_string(kMaxHistory),
                      {table, row});
  if (!rows) return rows.err();
  std::vector<Change> out;
  while (rows->Next()) {
    Change c;
    std::optional<std::string> o, n;
    if (kel::Err e = rows->Scan(c.TS, c.Username, c.Action, c.Field, o, n, c.Reason, c.Revision))
      return e;
    auto ov = historyValue(o);
    if (!ov) return ov.err();
    auto nv = historyValue(n);
    if (!nv) return nv.err();
    c.Old = std::move(*ov);
    c.New = std::move(*nv);
    out.push_back(std::move(c));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

void WriteJSON(core::JsonWriter& w, const Row& r) {
  w.BeginObject();
  w.Field("id", r.ID);
  w.Key("data").BeginObject();
  for (const auto& [k, v] : r.Data) {
    w.Key(k);
    // The key is already out and needs a value, so a cell that cannot be written appears as null
    // and does not fail the row.
    if (WriteValue(w, v)) w.Null();
  }
  w.EndObject();
  w.Field("status", r.Status)
      .Field("revision", r.Revision)
      .Field("version", r.Version)
      .Field("createdAt", core::FormatTime(r.CreatedAt))
      .Field("createdBy", r.CreatedBy)
      .Field("updatedAt", core::FormatTime(r.UpdatedAt))
      .Field("updatedBy", r.UpdatedBy);
  // From here on unset values are left out, not written as null or empty, so a reader has to
  // expect these keys to be missing.
  if (r.ApprovedAt) w.Field("approvedAt", core::FormatTime(*r.ApprovedAt));
  if (!r.ApprovedBy.empty()) w.Field("approvedBy", r.ApprovedBy);
  if (!r.ApprovedRole.empty()) w.Field("approvedRole", r.ApprovedRole);
  if (!r.ApproveComment.empty()) w.Field("approveComment", r.ApproveComment);
  if (r.DeletedAt) w.Field("deletedAt", core::FormatTime(*r.DeletedAt));
  if (!r.DeletedBy.empty()) w.Field("deletedBy", r.DeletedBy);
  if (!r.DeleteReason.empty()) w.Field("deleteReason", r.DeleteReason);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Change& c) {
  w.BeginObject();
  w.Field("ts", core::FormatTime(c.TS)).Field("username", c.Username).Field("action", c.Action);
  if (!c.Field.empty()) w.Field("field", c.Field);
  // A null side is omitted: a cell filled for the first time shows only new, a cleared one only
  // old.
  if (!c.Old.IsNull()) {
    w.Key("old");
    if (WriteValue(w, c.Old)) w.Null();
  }
  if (!c.New.IsNull()) {
    w.Key("new");
    if (WriteValue(w, c.New)) w.Null();
  }
  if (!c.Reason.empty()) w.Field("reason", c.Reason);
  w.Field("revision", c.Revision);
  w.EndObject();
}

}  // namespace kel::records
