// The administrators' record-table routes, the gate of the operator routes and the
// cell forms they share.
#include "internal/api/records/records.hpp"

#include <boost/json.hpp>

#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/csv.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/records/store.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace json = boost::json;
using records::Value;

// ---- cell forms ----

int cmpCells(const Value* a, const Value* b) {
  // A null pointer and a null Value count as the same missing cell: two of them tie, and one alone
  // ranks last.
  const bool ma = !a || a->IsNull(), mb = !b || b->IsNull();
  if (ma) return mb ? 0 : 1;
  if (mb) return -1;
  // Numbers compare by value only when both cells yield one, so 9 comes before 10. A pair such as
  // 10 and "n/a" falls through to the text comparison, where "10" comes first.
  auto x = records::num(*a), y = records::num(*b);
  if (x && y) {
    if (*x < *y) return -1;
    if (*x > *y) return 1;
    return 0;
  }
  std::string s = records::CellText(*a), t = records::CellText(*b);
  // Folds only ASCII letters. The bytes of a multi-byte UTF-8 letter lie outside A to Z and stay
  // as they are, so Ä and ä remain different here.
  for (std::string* p : {&s, &t})
    for (char& c : *p)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  const int c = s.compare(t);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Value cellOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return Value::Null();
    case json::kind::bool_:
      return Value::Of(v.get_bool());
    case json::kind::int64:
      return Value::Of(v.get_int64());
    // Boost.JSON's parser picks uint64 only for integers above the int64 maximum. The double keeps
    // the size but not each digit: 9223372036854775809 becomes 9223372036854775808.
    case json::kind::uint64:
      return Value::Of(static_cast<double>(v.get_uint64()));
    case json::kind::double_:
      return Value::Of(v.get_double());
    case json::kind::string:
      return Value::Of(std::string(v.get_string()));
    // Arrays and objects have no scalar form, so their serialized JSON becomes a raw cell.
    default:
      return Value::Raw(core::ToJSON(v));
  }
}

namespace {

std::string tableJSON(const records::Table& t) {
  std::string out;
  core::JsonWriter w(out);
  records::WriteJSON(w, t);
  return out;
}

}  // namespace

Records::Records(Server& srv, RecordDeps deps) : srv_(srv), d_(std::move(deps)) {}

void Records::Register(RouteSet& s) {
  // The handlers capture this, so the Records object must outlive the routes registered here.
  auto h = [this](void (Records::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("listRecordTables", h(&Records::listRecordTables));
  s.Handle("getRecordTableAdmin", h(&Records::getRecordTableAdmin));
  s.Handle("saveRecordTable", h(&Records::saveRecordTable));
  s.Handle("deleteRecordTable", h(&Records::deleteRecordTable));
  s.Handle("appRecordTable", h(&Records::appRecordTable));
  s.Handle("queryRecords", h(&Records::queryRecords));
  s.Handle("saveRecords", h(&Records::saveRecords));
  // Capturing word by value is enough: the view points at a string literal, which lives as long as
  // the program.
  for (std::string_view word : {"delete", "restore", "approve", "revise"})
    s.Handle("recordAction(" + std::string(word) + ")",
             [this, word](Response& w, Request& q) { recordAction(w, q, word); });
  s.Handle("recordHistory", h(&Records::recordHistory));
  s.Handle("importRecords", h(&Records::importRecords));
}

// ---- administration ----

void Records::listRecordTables(Response& w, Request& r) {
  auto list = records::ListTables(r.ctx, *d_.db);
  if (!list) return srv_.fail(w, r, list.err());
  std::string out = "[";
  for (const records::Table& t : list->first) {
    if (out.size() > 1) out += ",";
    std::string item = tableJSON(t);
    // Drops the closing brace so that "rows" can be appended as one more member; this relies on
    // the table's JSON ending in exactly "}".
    item.pop_back();
    // A table absent from the count map is listed with 0 rows.
    auto n = list->second.find(t.ID);
    out += item + ",\"rows\":" + std::to_string(n == list->second.end() ? 0 : n->second) + "}";
  }
  out += "]";
  writeJSON(w, 200, out);
}

void Records::getRecordTableAdmin(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto t = records::GetTable(r.ctx, *d_.db, *id, false);
  if (!t) return srv_.fail(w, r, t.err());
  writeJSON(w, 200, tableJSON(*t));
}

void Records::saveRecordTable(Response& w, Request& r) {
  records::Table t;
  kel::Err decodeErr;
  // Two failures are kept apart: a false return means the request is already answered, while
  // decodeErr holds a table that did not decode and is answered below.
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            auto got = records::TableFromJSON(in.Value() ? *in.Value() : json::value());
            if (got)
              t = std::move(*got);
            else
              decodeErr = got.err();
          },
          kMaxJSONBody))
    return;
  if (decodeErr) return writeError(w, "BAD_REQUEST", "Wrong type for " + decodeErr.Text());
  // The path alone names the table. An id in the body is discarded, and 0 stands for a new table
  // when the route has no id.
  t.ID = 0;
  if (!r.Param("id").empty()) {
    auto id = idParam(w, r, "id");
    if (!id) return;
    t.ID = *id;
  }
  auto stored = records::SaveDefinition(r.ctx, *d_.db, recordActor(r), std::move(t));
  if (!stored) return srv_.fail(w, r, stored.err());
  writeJSON(w, 200, tableJSON(*stored));
}

void Records::deleteRecordTable(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // The confirm text goes to the delete unchecked; a name that differs only in case comes back as
  // an error and is answered by fail.
  if (kel::Err e =
          records::DeleteDefinition(r.ctx, *d_.db, recordActor(r), *id, r.Query("confirm")))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

// ---- the gate ----

std::optional<int64_t> Records::recordTableID(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return std::nullopt;
  // Loaded once, so the null check and the call use the same pointer even if SetAccess runs
  // meanwhile.
  const RecordAccess* a = access_.load();
  // Access is decided before any table is looked up, so an operator gets the same 403 for an id
  // that does not exist as for a table not shown to them; an administrator goes on to the lookup
  // and its 404.
  if (currentUser(r).Role != "admin" && !(a && a->RecordTableAllowed(writer(r), *id))) {
    writeError(w, "FORBIDDEN", "No table on your pages shows these records.");
    return std::nullopt;
  }
  return id;
}

std::optional<std::pair<records::Table, records::Perms>> Records::recordTableFor(Response& w,
                                                                                 Request& r) {
  auto id = recordTableID(w, r);
  if (!id) return std::nullopt;
  auto t = records::GetTable(r.ctx, *d_.db, *id, false);
  if (!t) {
    srv_.fail(w, r, t.err());
    return std::nullopt;
  }
  return records::ViewOf(std::move(*t), currentUser(r).Role);
}

records::Actor recordActor(const Request& r) {
  const User& u = currentUser(r);
  return records::Actor{u.ID, u.Username, u.Role};
}

}  // namespace kel::api
