// Row actions, saves, row history and file import: each handler parses the request,
// passes the gate, calls the table's write in package records and answers.
#include <boost/json.hpp>

#include "internal/api/records/records.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/records/grid.hpp"
#include "internal/records/store.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// Turns HTTP requests on a table's rows into calls of package records and writes the results as
// JSON. A body is read into a request struct inside a lambda given to the reader, and a failed
// read ends the handler at once, since the answer is then already written. The table helpers work
// the same way: an empty result means they have answered. Store errors go through srv_.fail. Rows
// leave through writeRow, which cuts a copy of the row to the columns of the given table, so the
// caller decides whose view applies.
void writeRow(core::JsonWriter& j, records::Row row, const records::Table& vis) {
  row.Data = records::VisibleData(row.Data, vis);
  records::WriteJSON(j, row);
}

records::RowMap mapOf(const json::object& o) {
  records::RowMap m;
  // A member with a null value still gets an entry, so a cell sent as null differs from one not
  // sent: {"a":null} gives one entry, {} gives none.
  for (const auto& kv : o) m[std::string(kv.key())] = cellOf(kv.value());
  return m;
}

}  // namespace

// ---- row actions ----

void Records::recordAction(Response& w, Request& r, std::string_view word) {
  // The action word comes from the caller, not from the body, so a body can't change which action
  // runs.
  records::ActionRequest q{std::string(word), {}, {}, {}};
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.IntList("ids", q.IDs).Str("reason", q.Reason).Str("comment", q.Comment);
      }))
    return;
  // Trimming comes before the check, so a reason of nothing but spaces reaches CheckAction as
  // empty text.
  q.Reason = std::string(core::TrimSpace(q.Reason));
  q.Comment = std::string(core::TrimSpace(q.Comment));
  if (kel::Err e = records::CheckAction(q)) return srv_.fail(w, r, e);
  auto id = recordTableID(w, r);
  if (!id) return;
  auto done = records::ApplyAction(r.ctx, *d_.db, recordActor(r), *id, q);
  if (!done) return srv_.fail(w, r, done.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("rows").BeginArray();
    for (const records::Row& c : done->Rows) writeRow(j, c, done->Visible);
    // An action can succeed for some rows and pass over others. The answer is still 200, and each
    // row passed over is listed with its id and the reason.
    j.EndArray().Key("skipped").BeginArray();
    for (const auto& [rowID, why] : done->Skipped)
      j.BeginObject().Field("id", rowID).Field("reason", why).EndObject();
    j.EndArray().EndObject();
  });
}

// ---- save ----

void Records::saveRecords(Response& w, Request& r) {
  records::SaveRequest q;
  std::vector<records::RowChange>& changes = q.Changes;
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Bool("acceptWarnings", q.AcceptWarnings).Str("reason", q.Reason);
        const json::value* v = in.Value();
        // This leaves only the lambda. The request then goes on with no changes and no creates,
        // and CheckSave judges it.
        if (!v || !v->is_object()) return;
        if (auto* cs = v->get_object().if_contains("changes"); cs && cs->is_array())
          for (const json::value& c : cs->get_array()) {
            // An entry that isn't an object is dropped here, while in creates below it becomes an
            // empty row and keeps its place.
            if (!c.is_object()) continue;
            records::RowChange ch;
            const json::object& o = c.get_object();
            // Only a JSON integer is taken. An id sent as "7" or 7.5 leaves the field at its
            // default, and the same holds for version.
            if (auto* id = o.if_contains("id"); id && id->is_int64()) ch.ID = id->get_int64();
            if (auto* ver = o.if_contains("version"); ver && ver->is_int64())
              ch.Version = ver->get_int64();
            if (auto* d = o.if_contains("data"); d && d->is_object()) {
              ch.Data = mapOf(d->get_object());
              // Yours keeps the user's values as JSON text beside the parsed cells in Data.
              ch.Yours = core::ToJSON(*d);
            } else {
              // Without a data object Yours still holds valid JSON, matching the empty Data.
              ch.Yours = "{}";
            }
            changes.push_back(std::move(ch));
          }
        if (auto* cr = v->get_object().if_contains("creates"); cr && cr->is_array())
          for (const json::value& c : cr->get_array())
            q.Creates.push_back(c.is_object() ? mapOf(c.get_object()) : records::RowMap{});
      }))
    return;
  if (kel::Err e = records::CheckSave(q)) return srv_.fail(w, r, e);
  q.Reason = std::string(core::TrimSpace(q.Reason));
  auto id = recordTableID(w, r);
  if (!id) return;
  auto saved = records::SaveRows(r.ctx, *d_.db, recordActor(r), *id, q, env());
  if (!saved) {
    // Unconfirmed warnings answer 422, where the code's own status is 409.
    const core::Error* ce = kel::As<core::Error>(saved.err());
    if (ce && ce->Code == "CONFIRMATION_REQUIRED")
      return writeErrorAs(w, 422, ce->Code, ce->Message, ce->Field, ce->Details);
    return srv_.fail(w, r, saved.err());
  }
  // The answer cuts the rows to what the user sees now; when the table went out of
  // reach meanwhile, to what the user saw when saving.
  records::Table vis = std::move(saved->Visible);
  // The save is already done, so a refusal by this second look must not reach the client. It is
  // written into probe, which is thrown away, and vis keeps the view taken at saving.
  Response probe;
  if (auto again = recordTableFor(probe, r)) vis = std::move(again->first);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("rows").BeginArray();
    for (const records::Row& row : saved->Rows) writeRow(j, row, vis);
    j.EndArray().EndObject();
  });
}

// ---- history ----

void Records::recordHistory(Response& w, Request& r) {
  auto g = recordTableFor(w, r);
  if (!g) return;
  auto rowID = idParam(w, r, "rowId");
  if (!rowID) return;
  // The id comes from the table that passed the gate above, not straight from the request.
  auto h = records::History(r.ctx, *d_.db, g->first.ID, *rowID);
  if (!h) return srv_.fail(w, r, h.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    // A change that names no field is shown to everyone who reaches the table. One that names a
    // field is shown only if the column is in the table as this user got it, so history doesn't
    // reveal values of other columns.
    for (const records::Change& c : *h)
      if (c.Field.empty() || g->first.Col(c.Field)) records::WriteJSON(j, c);
    j.EndArray();
  });
}

// ---- import ----

namespace {

// 30 << 20 is 31,457,280 bytes, counted on the JSON body. Base64 spends 4 characters on 3 bytes,
// so the largest file is a little under 22.5 MiB.
constexpr int64_t kMaxImportBody = 30 << 20;
// One heading line plus 50,000 rows of values.
constexpr size_t kMaxGridLines = 50001;

}  // namespace

void Records::importRecords(Response& w, Request& r) {
  records::ImportRequest q;
  std::string file;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("fileName", q.FileName).Str("file", file).Str("mode", q.Mode);
            in.Bool("dryRun", q.DryRun).Str("reason", q.Reason);
          },
          kMaxImportBody))
    return;
  auto bytes = core::Base64Decode(file, core::B64::Std, core::B64Pad::Optional);
  // Text that doesn't decode and a file of no bytes get the same answer.
  if (!bytes || bytes->empty())
    return validationError(w, "file", "Choose a CSV or Excel (.xlsx) file.");
  auto grid = records::ReadGrid(q.FileName, *bytes, kMaxGridLines);
  if (!grid)
    return validationError(w, "file", "The file cannot be read: " + grid.err().Text() + ".");
  if (grid->size() < 2)
    return validationError(w, "file",
                           "The file needs a heading row and at least one row of values.");
  q.Reason = std::string(core::TrimSpace(q.Reason));
  auto id = recordTableID(w, r);
  if (!id) return;
  auto got = records::ImportRows(r.ctx, *d_.db, recordActor(r), *id, *grid, q, env());
  if (!got) return srv_.fail(w, r, got.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("matched").BeginObject();
    for (const auto& [h, k] : got->Matched) j.Field(h, k);
    j.EndObject().Key("unmatched").BeginArray();
    for (const std::string& h : got->Unmatched) j.String(h);
    // The row count comes from the grid, not from the import: 11 lines read give 10 rows, whatever
    // was created, updated or skipped.
    j.EndArray()
        .Field("rows", static_cast<int64_t>(grid->size() - 1))
        .Field("created", got->Created)
        .Field("updated", got->Updated)
        .Field("skipped", got->Skipped)
        .Key("problems");
    records::WriteJSON(j, got->Problems);
    j.Field("dryRun", got->DryRun).Field("saved", got->Saved).EndObject();
  });
}

}  // namespace kel::api
