/*
 * Turns the outcome of a recipe load into a stored row with a hash, and reads such rows back as a
 * list, one record or CSV lines. Loader::record gathers the data, InsertBatch brings it to the
 * form a later read will give, hashes it and stores it, and scanBatch works the hash out again for
 * ListBatch and GetBatch. The two hashes agree only because both sides share canonical JSON
 * values, instants in whole microseconds and one WriteJSON. A change to any of these can make rows
 * already stored fail their check.
 */
#include "internal/recipes/batch.hpp"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <chrono>

#include "internal/core/csv.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/recipes/load.hpp"
#include "internal/recipes/names.hpp"
#include "internal/recipes/safecell.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"

namespace kel::recipes {

namespace json = boost::json;

namespace {

constexpr int kDefaultLimit = 200;

// PostgreSQL keeps microseconds and rounds finer parts; cutting first keeps the hash.
core::WallTime cut(core::WallTime t) { return std::chrono::floor<std::chrono::microseconds>(t); }

std::string canonicalValue(const json::value& v) { return core::CanonicalJSON(v); }

// Goes through text and Canonical, so a value fresh from a load has the same form as one decoded
// from the database.
std::string anyJSON(const writesvc::Any& a) {
  std::string out;
  core::JsonWriter w(out);
  writesvc::WriteJSON(w, a);
  return detail::Canonical(out);
}

// Used for the stored items and for the hashed text alike, so key names and their order count in
// both. The four values go in raw because they already hold JSON text; an empty string there would
// leave a key without a value, which is why BatchItem starts them at "null".
void writeItem(core::JsonWriter& w, const BatchItem& it) {
  w.BeginObject();
  w.Field("key", it.Key).Field("label", it.Label).Field("unit", it.Unit).Field("tag", it.Tag);
  w.Key("base").Raw(it.Base);
  w.Key("new").Raw(it.New);
  w.Key("old").Raw(it.Old);
  w.Key("readBack").Raw(it.ReadBack);
  w.Field("status", it.Status);
  // Left out when empty; DecodeItems then keeps its empty default, so the item survives the round
  // trip unchanged.
  if (!it.Code.empty()) w.Field("code", it.Code);
  if (!it.Message.empty()) w.Field("message", it.Message);
  w.EndObject();
}

}  // namespace

std::string detail::Canonical(std::string_view text) {
  auto v = core::ParseJSON(text);
  if (!v) return "null";
  return canonicalValue(*v);
}

std::string detail::EncodeItems(const std::vector<BatchItem>& items) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const BatchItem& it : items) writeItem(w, it);
  w.EndArray();
  return out;
}

// Strict about the shape, lenient about the members: one entry that is not an object fails the
// whole list, while a missing member keeps its BatchItem default and an unknown one is ignored.
Result<std::vector<BatchItem>> detail::DecodeItems(std::string_view text) {
  auto doc = core::ParseJSON(text);
  if (!doc) return kel::Err::Wrap(doc.err(), "batch record items");
  if (!doc->is_array()) return kel::Err::New("batch record items are not a list");
  std::vector<BatchItem> out;
  for (const json::value& v : doc->get_array()) {
    if (!v.is_object()) return kel::Err::New("batch record item is not an object");
    const json::object& o = v.get_object();
    BatchItem it;
    // A member of the wrong type is skipped, not refused. A stored status of 5, for example,
    // decodes as an empty Status, and the difference from the hashed text then shows in HashOK.
    auto str = [&](std::string_view k, std::string& dst) {
      if (auto p = o.find(k); p != o.end() && p->value().is_string())
        dst = std::string(p->value().get_string());
    };
    // Canonical form is needed here because jsonb does not keep the text it was given: it reorders
    // object keys and may print a number differently, 1e2 as 100 for example.
    auto val = [&](std::string_view k, std::string& dst) {
      if (auto p = o.find(k); p != o.end()) dst = canonicalValue(p->value());
    };
    str("key", it.Key);
    str("label", it.Label);
    str("unit", it.Unit);
    str("tag", it.Tag);
    val("base", it.Base);
    val("new", it.New);
    val("old", it.Old);
    val("readBack", it.ReadBack);
    str("status", it.Status);
    str("code", it.Code);
    str("message", it.Message);
    out.push_back(std::move(it));
  }
  return out;
}

// The text made here is also the input of hash, so adding, renaming or moving a field changes the
// hash of records that are already stored.
void WriteJSON(core::JsonWriter& w, const BatchRecord& r) {
  w.BeginObject();
  w.Field("id", r.ID)
      .Field("startedAt", core::FormatTime(r.StartedAt))
      .Field("finishedAt", core::FormatTime(r.FinishedAt))
      .Field("templateId", r.TemplateID)
      .Field("template", r.Template)
      .Field("recipeId", r.RecipeID)
      .Field("recipe", r.Recipe)
      .Field("version", r.Version)
      .Field("parentVersion", r.ParentVersion)
      .Field("factor", r.Factor)
      .Field("machine", r.Machine)
      .Field("username", r.Username)
      .Field("source", r.Source)
      .Field("rule", r.Rule)
      .Field("reason", r.Reason)
      .Field("result", r.Result)
      .Field("code", r.Code)
      .Field("message", r.Message);
  w.Key("items").BeginArray();
  for (const BatchItem& it : r.Items) writeItem(w, it);
  w.EndArray();
  w.Field("hash", r.Hash).Field("hashOK", r.HashOK);
  w.EndObject();
}

// Works on a copy, so the caller's record keeps its id and hash. The id is blanked because the
// database assigns it only after the hash is made, and the hash because it cannot cover itself.
std::string hash(const BatchRecord& r) {
  BatchRecord h = r;
  h.ID = 0;
  h.Hash.clear();
  h.HashOK = false;
  h.StartedAt = cut(h.StartedAt);
  h.FinishedAt = cut(h.FinishedAt);
  std::string text;
  core::JsonWriter w(text);
  WriteJSON(w, h);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  // High half of the byte first: 0x3c becomes "3c", and the 32 bytes of SHA-256 become 64
  // characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

namespace {

// The column order must match the Scan call in scanBatch. The text ends in a space because callers
// append their WHERE directly.
constexpr std::string_view kBatchSelect =
    "SELECT id, started_at, finished_at, template_id, template_name, recipe_id, recipe_name, "
    "version, parent_version, factor, machine, username, source, rule_name, reason, result, "
    "code, message, items::text, hash FROM recipe_batch_records ";

Result<BatchRecord> scanBatch(const store::Row& row) {
  BatchRecord r;
  std::string items;
  if (kel::Err e = row.Scan(r.ID, r.StartedAt, r.FinishedAt, r.TemplateID, r.Template, r.RecipeID,
                            r.Recipe, r.Version, r.ParentVersion, r.Factor, r.Machine, r.Username,
                            r.Source, r.Rule, r.Reason, r.Result, r.Code, r.Message, items, r.Hash))
    return e;
  auto decoded = detail::DecodeItems(items);
  if (!decoded) return kel::Err::Wrap(decoded.err(), "batch record {}", r.ID);
  r.Items = std::move(*decoded);
  // Needs the decoded items, which the hash covers. A mismatch is no error: the record is still
  // returned, with HashOK false for the caller to show.
  r.HashOK = hash(r) == r.Hash;
  return r;
}

}  // namespace

Result<std::vector<BatchRecord>> ListBatch(const core::Context& ctx, store::Q& q,
                                           const BatchFilter& f) {
  std::string sql(kBatchSelect);
  // Every filter is a bound parameter; the search is a substring, never a pattern.
  sql +=
      "WHERE ($1::bigint = 0 OR template_id = $1::bigint) "
      "AND ($2::bigint = 0 OR recipe_id = $2::bigint) "
      "AND ($3::text = '' OR result = $3::text) "
      "AND ($4::text = '' OR strpos(lower(recipe_name), lower($4::text)) > 0) "
      "AND ($5::timestamptz IS NULL OR started_at >= $5::timestamptz) "
      "AND ($6::timestamptz IS NULL OR started_at <= $6::timestamptz) "
      "AND ($7::bigint[] IS NULL OR template_id = ANY($7::bigint[])) "
      "ORDER BY started_at DESC, id DESC LIMIT $8 OFFSET $9";
  // A zero instant becomes null, which switches the bound off. Bound as it is, a zero To would
  // shut out every later record.
  std::optional<core::WallTime> from, to;
  if (f.From != core::WallTime{}) from = f.From;
  if (f.To != core::WallTime{}) to = f.To;
  // In the order of $1 to $9. An unset Templates binds null and lifts the restriction; it must
  // stay distinct from an empty list, for which ANY is never true. A negative offset counts as 0.
  store::Args args{f.TemplateID,
                   f.RecipeID,
                   f.Result,
                   Trim(f.Search),
                   from,
                   to,
                   f.Templates ? store::Arg(*f.Templates) : store::Arg(nullptr),
                   static_cast<int64_t>(f.Limit > 0 ? f.Limit : kDefaultLimit),
                   static_cast<int64_t>(f.Offset > 0 ? f.Offset : 0)};
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return rows.err();
  std::vector<BatchRecord> out;
  while (rows->Next()) {
    // One row that cannot be decoded fails the whole list.
    auto r = scanBatch(rows->Current());
    if (!r) return r.err();
    out.push_back(std::move(*r));
  }
  // Checked after the loop, so that a read that broke off is not returned as a complete list.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<BatchRecord> GetBatch(const core::Context& ctx, store::Q& q, int64_t id) {
  auto row = q.QueryRow(ctx, std::string(kBatchSelect) + "WHERE id = $1", {id});
  // A query error goes before NotFound, so a failing database is not reported as a missing record.
  if (!row.Found()) return row.Error() ? row.Error() : store::NotFound();
  return scanBatch(row.Current());
}

Result<int64_t> InsertBatch(const core::Context& ctx, store::Q& q, BatchRecord& r) {
  // Changes the caller's record to what a read will return. Seconds of .3456789 are cut to .345678
  // here; left alone, the database would round them to .345679 and the later hash would differ.
  r.StartedAt = cut(r.StartedAt);
  r.FinishedAt = cut(r.FinishedAt);
  const std::string items = detail::EncodeItems(r.Items);
  // Encoding and decoding once before hashing puts the items through the same path as a later
  // read.
  auto decoded = detail::DecodeItems(items);
  if (!decoded) return decoded.err();
  r.Items = std::move(*decoded);
  r.Hash = hash(r);
  int64_t id = 0;
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO recipe_batch_records (started_at, finished_at, "
                          "template_id, template_name, recipe_id, recipe_name, version, "
                          "parent_version, factor, machine, username, source, rule_name, reason, "
                          "result, code, message, items, hash) VALUES ($1, $2, $3, $4, $5, $6, "
                          "$7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18::jsonb, $19) "
                          "RETURNING id",
                          {r.StartedAt, r.FinishedAt, r.TemplateID, r.Template, r.RecipeID,
                           r.Recipe, r.Version, r.ParentVersion, r.Factor, r.Machine, r.Username,
                           r.Source, r.Rule, r.Reason, r.Result, r.Code, r.Message, items, r.Hash})
                   .Scan(id);
  if (e) return e;
  // Set only on success; after a failed insert the record keeps its old ID, though its times,
  // items and hash may have changed.
  r.ID = id;
  return id;
}

// Answers the record's id and an error. An id of 0 means nothing was inserted; an id together with
// an error means the record went in but its audit entry failed.
std::pair<int64_t, kel::Err> Loader::record(const core::Context& ctx, const writesvc::User& u,
                                            const recipes::Recipe& loaded, const Template& t,
                                            const writesvc::LoadPlan& plan,
                                            const writesvc::LoadResult& res, core::WallTime start,
                                            std::string_view reason, std::string_view rule) const {
  BatchRecord r;
  r.StartedAt = start;
  r.FinishedAt = std::chrono::system_clock::now();
  r.TemplateID = t.ID;
  r.Template = t.Name;
  r.Machine = t.Machine;
  r.RecipeID = loaded.ID;
  r.Recipe = loaded.Name;
  r.Version = loaded.Version;
  r.ParentVersion = loaded.ParentVersion;
  r.Factor = plan.Factor;
  r.Username = u.Username;
  r.Rule = std::string(rule);
  r.Reason = std::string(reason);
  r.Code = res.Code;
  r.Message = res.Message;
  // Without a rule name the Source stays at its default, "user".
  if (!rule.empty()) r.Source = "rule";
  bool reached = false;
  for (const writesvc::LoadItemResult& it : res.Items) {
    BatchItem b;
    b.Key = it.Key;
    b.Tag = it.Tag;
    b.New = anyJSON(it.New);
    b.Old = anyJSON(it.Old);
    b.ReadBack = anyJSON(it.ReadBack);
    b.Status = it.Status;
    b.Code = it.Code;
    b.Message = it.Message;
    // Label and unit are copied from the template, so the record does not depend on later template
    // edits. A key the template lacks leaves both empty.
    if (const Field* f = t.FieldByKey(it.Key)) {
      b.Label = f->Label;
      b.Unit = f->Unit;
    }
    // The recipe's own value, kept beside the New value of the load result; a key without one
    // stays "null".
    if (auto v = loaded.Resolved.find(it.Key); v != loaded.Resolved.end())
      b.Base = anyJSON(ToAny(v->second));
    // Decides between "partial" and "refused" when the load as a whole is not OK: a single "ok" or
    // "unverified" item among failed ones gives "partial", while none, or no items at all, gives
    // "refused".
    reached = reached || it.Status == "ok" || it.Status == "unverified";
    r.Items.push_back(std::move(b));
  }
  r.Result = res.OK ? "ok" : reached ? "partial" : "refused";
  auto id = InsertBatch(ctx, *d_.DB, r);
  if (!id) return {0, id.err()};
  store::AuditEvent ev;
  ev.UserID = u.ID;
  ev.Username = u.Username;
  ev.Action = "recipe_batch_record";
  ev.Entity = "recipe";
  ev.EntityID = std::to_string(loaded.ID);
  // Detail values are JSON text, so the strings must be quoted first while the record id can go in
  // as a plain number.
  std::string hashJSON, resultJSON;
  core::AppendJSONString(hashJSON, r.Hash);
  core::AppendJSONString(resultJSON, r.Result);
  ev.Details = store::AuditDetails{
      {"record", std::to_string(*id)}, {"hash", hashJSON}, {"result", resultJSON}};
  return {*id, store::AppendAudit(ctx, *d_.DB, ev)};
}

namespace {

std::string whenCell(core::WallTime t) {
  return core::FormatLocalTime(std::chrono::floor<std::chrono::seconds>(t));
}

// A value of the file: nothing for null, numbers plain, texts guarded, the rest in
// their plain JSON text, guarded.
std::string valueCell(std::string_view canonical) {
  auto v = core::ParseJSON(canonical);
  if (!v || v->is_null()) return {};
  // Whole numbers and fractions can be held as different JSON kinds; to_number<double> takes them
  // all.
  if (v->is_number()) return core::FormatFloatF(v->to_number<double>());
  if (v->is_string()) return SafeCell(std::string_view(v->get_string()));
  return SafeCell(core::ToJSON(*v));
}

}  // namespace

kel::Err WriteBatchCSV(const std::function<kel::Err(std::string_view)>& sink,
                       const std::vector<BatchRecord>& records) {
  core::CSVWriter w(sink, 4096);
  if (kel::Err e = w.Write({"record",    "started", "finished", "template",     "recipe", "version",
                            "factor",    "machine", "user",     "source",       "rule",   "reason",
                            "result",    "field",   "tag",      "recipe_value", "sent",   "before",
                            "read_back", "status",  "message"}))
    return e;
  for (const BatchRecord& r : records) {
    // These 13 cells are repeated on each item line, so every line can be filtered by itself.
    const std::vector<std::string> head = {std::to_string(r.ID),
                                           whenCell(r.StartedAt),
                                           whenCell(r.FinishedAt),
                                           SafeCell(r.Template),
                                           SafeCell(r.Recipe),
                                           std::to_string(r.Version),
                                           core::FormatFloatF(r.Factor),
                                           SafeCell(r.Machine),
                                           SafeCell(r.Username),
                                           r.Source,
                                           SafeCell(r.Rule),
                                           SafeCell(r.Reason),
                                           r.Result};
    if (r.Items.empty()) {
      std::vector<std::string> line = head;
      // Seven empty cells bring the 13 to 20, and the message then lands in column 21, its place
      // in the header.
      line.resize(line.size() + 7);
      line.push_back(SafeCell(r.Message));
      if (kel::Err e = w.Write(line)) return e;
      continue;
    }
    for (const BatchItem& it : r.Items) {
      std::vector<std::string> line = head;
      // Eight cells in the order of the last eight header names; 13 and 8 make 21. The loop takes
      // copies because the elements of an initializer list are const and cannot be moved from.
      for (std::string cell :
           {SafeCell(it.Label), SafeCell(it.Tag), valueCell(it.Base), valueCell(it.New),
            valueCell(it.Old), valueCell(it.ReadBack), it.Status, SafeCell(it.Message)})
        line.push_back(std::move(cell));
      if (kel::Err e = w.Write(line)) return e;
    }
  }
  // Rows may still sit in the buffer here, so without the flush the end of the file would be lost.
  return w.Flush();
}

}  // namespace kel::recipes
