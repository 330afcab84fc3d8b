// Handlers of the data tables area. Every change is one function of package tablelog
// (its definition rows, its SQL on data.<name> and its audit entry in one transaction);
// the logging manager hears of it only after that returns.
#include "internal/api/datatables/datatables.hpp"

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/identity.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/model/json.hpp"
#include "internal/store/datatables.hpp"
#include "internal/tablelog/changes.hpp"
#include "internal/tablelog/clear.hpp"
#include "internal/tablelog/manage.hpp"
#include "internal/tablelog/tables.hpp"

namespace kel::api {
namespace {

// Adds one member to an object the caller has already opened. With no statements it still writes
// an empty array, so clients find the key in each answer.
void writeDDL(core::JsonWriter& j, const std::vector<std::string>& ddl) {
  j.Key("ddl").BeginArray();
  for (const auto& s : ddl) j.String(s);
  j.EndArray();
}

// {"table": ..., "ddl": [...]}
std::function<void(core::JsonWriter&)> tableResult(const model::DataTable& t,
                                                   const std::vector<std::string>& ddl) {
  // The returned function holds references only, so the table and the statements must outlive it.
  // Both callers hand it straight to writeJSON while their result is still on the stack.
  return [&t, &ddl](core::JsonWriter& j) {
    j.BeginObject().Key("table");
    model::WriteJSON(j, t);
    writeDDL(j, ddl);
    j.EndObject();
  };
}

// One list item: the definition's keys and the stored table's facts in one object.
std::string listItem(const model::DataTable& t, bool detached, const store::TableStats* stats,
                     std::string_view status, std::string_view lastError) {
  std::string item = model::ToJSON(t);
  item.pop_back();  // reopen the definition's object
  std::string extra;
  core::JsonWriter j(extra);
  // A null stats pointer means that no stored table matches the definition: both counts become 0
  // and lastWrite becomes null.
  j.BeginObject()
      .Field("detached", detached)
      .Field("rowCount", stats ? stats->RowCount : 0)
      .Field("sizeBytes", stats ? stats->SizeBytes : 0)
      .Key("lastWrite");
  if (stats && stats->LastWrite)
    j.String(core::FormatTime(*stats->LastWrite));
  else
    j.Null();
  j.Field("status", status);
  // The key is left out, not sent empty, when there is no error.
  if (!lastError.empty()) j.Field("lastError", lastError);
  j.EndObject();
  // Joins two objects into one: the definition has lost its closing brace and extra loses its
  // opening one here. For example {"id":3 and "detached":false} become {"id":3,"detached":false}.
  return item + "," + extra.substr(1);
}

// A request body as a data-table definition; false when it has answered.
bool readDefinition(Response& w, const Request& r, tablelog::Request& out) {
  // The callback returns nothing, so a decoding error is carried out through this variable and
  // answered after the read has succeeded.
  kel::Err err;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            // A body without a value is decoded as JSON null, which leaves the decision to
            // DecodeRequest instead of reading through an empty result.
            auto req = tablelog::DecodeRequest(in.Value() ? *in.Value() : boost::json::value());
            if (req)
              out = std::move(*req);
            else
              err = req.err();
          },
          kMaxJSONBody))
    return false;
  if (!err) return true;
  // A list of field errors means that the JSON was readable but a member had the wrong type. Only
  // the first is answered, with its field name; any other error counts as unreadable JSON.
  if (const auto* list = As<model::Errors>(err); list && !list->empty()) {
    const std::string& field = (*list)[0].Field;
    writeError(w, "BAD_REQUEST", "Wrong type for " + field, field);
  } else {
    writeError(w, "BAD_REQUEST", "The request body is not valid JSON");
  }
  return false;
}

const std::string& username(const Request& r) { return currentUser(r).Username; }

}  // namespace

DataTables::DataTables(Server& srv, DataTableDeps deps) : srv_(srv), d_(deps) {}

void DataTables::Register(RouteSet& s) {
  // Turns a member function into a route handler bound to this object. The handlers keep the bare
  // pointer, so the object must stay alive and in place as long as the routes do.
  auto h = [this](void (DataTables::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("listDataTables", h(&DataTables::listDataTables));
  s.Handle("getDataTable", h(&DataTables::getDataTable));
  s.Handle("createDataTable", h(&DataTables::createDataTable));
  s.Handle("updateDataTable", h(&DataTables::updateDataTable));
  s.Handle("previewDDL", h(&DataTables::previewDDL));
  s.Handle("dropColumn", h(&DataTables::dropColumn));
  s.Handle("deleteDataTable", h(&DataTables::deleteDataTable));
  s.Handle("clearDataTable", h(&DataTables::clearDataTable));
  s.Handle("snapshotDataTable", h(&DataTables::snapshotDataTable));
  s.Handle("enableDataTable", h(&DataTables::enableDataTable));
  s.Handle("disableDataTable", h(&DataTables::disableDataTable));
}

void DataTables::changed(int64_t id) {
  // The pointer is loaded once, so the null check and the call see the same manager even if
  // SetTables changes it in between.
  if (tablelog::Tables* t = tables_.load()) t->TableChanged(id);
}

void DataTables::listDataTables(Response& w, Request& r) {
  auto defs = store::ListDataTables(r.ctx, *d_.db);
  if (!defs) return srv_.fail(w, r, defs.err());
  auto stored = store::PhysicalTables(r.ctx, *d_.db);
  if (!stored) return srv_.fail(w, r, stored.err());
  // One load serves the whole list, so the statuses and the paused flag come from the same
  // manager, or from none.
  tablelog::Tables* mgr = tables_.load();
  const auto status = tableStatus(mgr);
  const bool paused = mgr && mgr->Paused();
  std::string out = "[";
  for (const auto& t : *defs) {
    std::optional<store::TableStats> stats;
    // Definitions and stored tables are matched by name. Each match is taken out of the map, so
    // what remains after the loop has no definition.
    if (auto it = stored->find(t.Name); it != stored->end()) {
      stats = std::move(it->second);
      stored->erase(it);
    }
    // An enabled table the manager does not report is not being logged: "stopped".
    std::string st = t.Enabled ? "stopped" : "disabled", lastError;
    // The manager's report replaces the default, matched by definition id and not by name.
    if (auto it = status.find(t.ID); it != status.end()) {
      st = it->second.Status;
      lastError = it->second.LastError;
    }
    // Runs after the lookup so that a pause overrides what the manager reported, even "error";
    // lastError is still sent. A disabled table keeps its status.
    if (paused && t.Enabled) st = "paused";
    // The text starts as a single bracket, so a length above 1 means that an item is already there
    // and a comma is due.
    if (out.size() > 1) out += ",";
    out += listItem(t, false, stats ? &*stats : nullptr, st, lastError);
  }
  // Leftover tables are shown through a default definition with only the name filled in, so their
  // id is 0 and enabled is false.
  for (const auto& [name, stats] : *stored) {
    model::DataTable detached;
    detached.Name = name;
    if (out.size() > 1) out += ",";
    out += listItem(detached, true, &stats, "detached", "");
  }
  out += "]";
  writeJSON(w, 200, out);
}

void DataTables::getDataTable(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto t = store::GetDataTable(r.ctx, *d_.db, *id, false);
  if (!t) return srv_.fail(w, r, t.err());
  writeJSON(w, 200, model::ToJSON(*t));
}

void DataTables::updateDataTable(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  saveDataTable(w, r, *id);
}

// An id of 0 means create, any other id means change. updateDataTable must therefore never pass on
// a 0 from the path.
void DataTables::saveDataTable(Response& w, Request& r, int64_t id) {
  tablelog::Request req;
  if (!readDefinition(w, r, req)) return;
  auto saved = tablelog::SaveDefinition(r.ctx, *d_.db, username(r), id, req);
  if (!saved) return srv_.fail(w, r, saved.err());
  // Uses the id of the saved table because the argument is still 0 after a create.
  changed(saved->Table.ID);
  writeJSON(w, id == 0 ? 201 : 200, tableResult(saved->Table, saved->DDL));
}

void DataTables::previewDDL(Response& w, Request& r) {
  // Serves the routes with and without an id; 0 plans a table that does not exist yet. The manager
  // is not told, as nothing changes.
  int64_t id = 0;
  if (!r.Param("id").empty()) {
    auto p = idParam(w, r, "id");
    if (!p) return;
    id = *p;
  }
  tablelog::Request req;
  if (!readDefinition(w, r, req)) return;
  auto p = tablelog::prepare(r.ctx, *d_.db, id, req, false);
  if (!p) return srv_.fail(w, r, p.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    writeDDL(j, p->DDL);
    j.EndObject();
  });
}

void DataTables::dropColumn(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto col = idParam(w, r, "colId");
  if (!col) return;
  auto dropped = tablelog::RemoveColumn(r.ctx, *d_.db, username(r), *id, *col);
  if (!dropped) return srv_.fail(w, r, dropped.err());
  changed(*id);
  writeJSON(w, 200, tableResult(dropped->Table, dropped->DDL));
}

void DataTables::deleteDataTable(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Only the exact text true drops the stored table. With anything else the rows stay, and the
  // list then shows the table as detached.
  const bool drop = r.Query("dropTable") == "true";
  auto ddl = tablelog::DeleteDefinition(r.ctx, *d_.db, username(r), *id, drop);
  if (!ddl) return srv_.fail(w, r, ddl.err());
  // The manager is told whether or not the rows were kept, because the definition is gone in both
  // cases.
  changed(*id);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("tableDropped", drop);
    writeDDL(j, *ddl);
    j.EndObject();
  });
}

void DataTables::clearDataTable(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  bool all = false;
  std::optional<std::string> fromText, toText;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Bool("all", all).Str("from", fromText).Str("to", toText); },
          kMaxJSONBody))
    return;
  // A bound left empty is open. With both empty, ClearRows gets no limits at all, which is how
  // "all" reaches it.
  std::optional<core::WallTime> from, to;
  // Both bounds go through one parser and one message; the first entry fixes the tuple type for
  // the braced second one.
  for (auto [name, text, out] : {std::tuple{"from", &fromText, &from}, {"to", &toText, &to}}) {
    // With "all" set the bounds are not even parsed, so a malformed one does no harm. Null,
    // missing and empty text count as not given.
    if (all || !*text || (*text)->empty()) continue;
    auto t = core::ParseTime(**text);
    if (!t)
      return validationError(
          w, name, fmt::format("{} must be a date and time like 2026-10-22T08:00:00Z", name));
    *out = *t;
  }
  // Without this check an empty object would reach ClearRows with two open bounds and clear the
  // whole table, though "all" was never asked for.
  if (!all && !from && !to)
    return validationError(w, "from", "Choose a start or an end for the period to clear");
  tablelog::Cleared c = tablelog::ClearRows(r.ctx, *d_.db, username(r), *id, from, to);
  // A start that is not before the end is the caller's mistake and is reported on the field "to";
  // the remaining errors take the common path.
  if (Is(c.Err, tablelog::BadPeriod())) return validationError(w, "to", c.Err.Text());
  if (c.Err) return srv_.fail(w, r, c.Err);
  writeJSON(w, 200,
            [&](core::JsonWriter& j) { j.BeginObject().Field("rowsDeleted", c.Rows).EndObject(); });
}

void DataTables::snapshotDataTable(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // The manager may be null here; TakeSnapshot gets the pointer as it is and the refusal comes
  // back as an error.
  if (kel::Err e = tablelog::TakeSnapshot(r.ctx, *d_.db, tables_.load(), username(r), *id))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

void DataTables::setTableEnabled(Response& w, Request& r, bool on) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto table = tablelog::SetEnabled(r.ctx, *d_.db, username(r), *id, on);
  if (!table) return srv_.fail(w, r, table.err());
  changed(*id);
  writeJSON(w, 200, model::ToJSON(*table));
}

}  // namespace kel::api
