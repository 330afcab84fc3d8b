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
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::api {

namespace json = boost::json;
using records::Value;

// ---- cell forms ----

std::string cellText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "";
    case Value::Kind::Bool:
      return v.b ? "yes" : "no";
    case Value::Kind::Float:
      return records::fmtNum(v.f);
    default:
      return records::Printed(v);
  }
}

std::optional<double> asNum(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int:
      return static_cast<double>(v.i);
    case Value::Kind::Float:
      return v.f;
    case Value::Kind::Text:
    case Value::Kind::NumText:
      return core::csvNumber(core::TrimSpace(v.text));
    default:
      return std::nullopt;
  }
}

int cmpCells(const Value* a, const Value* b) {
  const bool ma = !a || a->IsNull(), mb = !b || b->IsNull();
  if (ma) return mb ? 0 : 1;
  if (mb) return -1;
  auto x = asNum(*a), y = asNum(*b);
  if (x && y) {
    if (*x < *y) return -1;
    if (*x > *y) return 1;
    return 0;
  }
  std::string s = cellText(*a), t = cellText(*b);
  for (std::string* p : {&s, &t})
    for (char& c : *p)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  const int c = s.compare(t);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

records::RowMap visibleData(const records::RowMap& data, const records::Table& visible) {
  records::RowMap out;
  out.reserve(visible.Columns.size());
  for (const records::Column& c : visible.Columns)
    if (auto it = data.find(c.Key); it != data.end()) out.emplace(c.Key, it->second);
  return out;
}

recordPerms permsOf(const records::Table& visible, std::string_view role) {
  recordPerms p;
  const int rank = records::RoleRank(role);
  const bool edit = rank >= records::RoleRank(visible.EditRole());
  p.CanAdd = p.CanEdit = p.CanDelete = p.CanImport = edit;
  p.CanApprove = visible.Opts.Approval && rank >= records::RoleRank(visible.ApproveRole());
  for (const records::Column& c : visible.Columns)
    if (visible.CanEdit(c, role)) p.Editable.push_back(c.Key);
  p.Role = std::string(role);
  return p;
}

Value cellOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return Value::Null();
    case json::kind::bool_:
      return Value::Of(v.get_bool());
    case json::kind::int64:
      return Value::Of(v.get_int64());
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
    item.pop_back();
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
  t.Name = std::string(core::TrimSpace(t.Name));
  t.ID = 0;
  if (!r.Param("id").empty()) {
    auto id = idParam(w, r, "id");
    if (!id) return;
    t.ID = *id;
  }
  std::vector<records::Problem> problems = records::CheckDefinition(t);
  size_t chars = 0;
  for (size_t i = 0; i < t.Description.size(); ++chars)
    i += static_cast<size_t>(core::DecodeRune(t.Description, i).len);
  if (chars > 1000)
    problems.push_back(records::Problem{0, 0, "description", "definition",
                                        "The description can be at most 1,000 characters.",
                                        "error"});
  if (!problems.empty()) {
    std::string details;
    core::JsonWriter j(details);
    records::WriteJSON(j, problems);
    return writeErrorDetails(w, "VALIDATION_FAILED", problems[0].Message, problems[0].Field,
                             details);
  }
  const User& u = currentUser(r);
  const bool create = t.ID == 0;
  const core::Context actx = store::WithAuditUser(r.ctx, u.ID);
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    std::optional<std::string> before;
    if (!create) {
      auto old = records::GetTable(r.ctx, tx, t.ID, true);
      if (!old) return old.err();
      before = tableJSON(*old);
    }
    auto id = records::SaveTable(r.ctx, tx, t);
    if (!id) return id.err();
    t.ID = *id;
    return store::Audit(actx, tx, u.Username, create ? "create" : "update", "record_table", t.ID,
                        before, tableJSON(t));
  });
  if (e) return srv_.fail(w, r, e);
  auto stored = records::GetTable(r.ctx, *d_.db, t.ID, false);
  if (!stored) return srv_.fail(w, r, stored.err());
  writeJSON(w, 200, tableJSON(*stored));
}

Result<std::vector<std::string>> Records::recordTablePages(const Request& r, int64_t id) {
  constexpr std::string_view kPath =
      "'$.** ? (@.type == \"data.recordTable\" && @.props.tableId == $id)'";
  const std::string sql =
      "SELECT DISTINCT p.name FROM pages p LEFT JOIN page_versions v ON v.page_id = p.id AND "
      "v.version = p.published_version WHERE jsonb_path_exists(p.draft, " +
      std::string(kPath) +
      ", jsonb_build_object('id', $1::bigint)) OR (v.document IS NOT NULL AND "
      "jsonb_path_exists(v.document, " +
      std::string(kPath) + ", jsonb_build_object('id', $1::bigint))) ORDER BY p.name";
  auto rows = d_.db->Query(r.ctx, sql, {id});
  if (!rows) return rows.err();
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string name;
    if (kel::Err e = rows->Scan(name)) return e;
    out.push_back(std::move(name));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

void Records::deleteRecordTable(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto t = records::GetTable(r.ctx, *d_.db, *id, false);
  if (!t) return srv_.fail(w, r, t.err());
  auto pages = recordTablePages(r, *id);
  if (!pages) return srv_.fail(w, r, pages.err());
  if (!pages->empty()) {
    std::string names, details;
    core::JsonWriter j(details);
    j.BeginArray();
    for (const std::string& n : *pages) {
      names += (names.empty() ? "" : ", ") + n;
      j.String(n);
    }
    j.EndArray();
    return writeErrorDetails(w, "REFERENCES_EXIST",
                             "Screens show this table: " + names + ". Remove it from them first.",
                             "", details);
  }
  if (r.Query("confirm") != t->Name)
    return writeError(w, "CONFIRMATION_REQUIRED",
                      "Type the table's name to delete it with all its rows.", "confirm");
  const User& u = currentUser(r);
  const core::Context actx = store::WithAuditUser(r.ctx, u.ID);
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err de = records::DeleteTable(r.ctx, tx, *id)) return de;
    return store::Audit(actx, tx, u.Username, "delete", "record_table", *id, tableJSON(*t),
                        std::nullopt);
  });
  if (e) return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

// ---- the gate ----

std::optional<std::pair<records::Table, recordPerms>> Records::recordTableFor(Response& w,
                                                                              Request& r, bool lock,
                                                                              store::Q* q) {
  auto id = idParam(w, r, "id");
  if (!id) return std::nullopt;
  const User& u = currentUser(r);
  const bool admin = u.Role == "admin";
  const RecordAccess* a = access_.load();
  if (!admin && !(a && a->RecordTableAllowed(writer(r), *id))) {
    writeError(w, "FORBIDDEN", "No table on your pages shows these records.");
    return std::nullopt;
  }
  auto t = records::GetTable(r.ctx, q ? *q : *d_.db, *id, lock);
  if (!t) {
    srv_.fail(w, r, t.err());
    return std::nullopt;
  }
  records::Table visible = std::move(*t);
  std::erase_if(visible.Columns, [&](const records::Column& c) { return !c.CanView(u.Role); });
  recordPerms p = permsOf(visible, u.Role);
  return std::pair{std::move(visible), std::move(p)};
}

bool Records::formulasAvailable(Response& w, const records::Table& t) {
  if (d_.formula) return true;
  for (const records::Column& c : t.Columns)
    if (!c.Formula.empty()) {
      writeError(w, "NOT_IMPLEMENTED", "Computed columns are not available in this build.");
      return false;
    }
  return true;
}

}  // namespace kel::api
