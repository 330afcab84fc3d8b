// The symbol library: reading symbols and their versions, the symbol check, creating a
// symbol (published at once), saving its draft and publishing it.
#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/pages/publish.hpp"
#include "internal/pages/schema.hpp"
#include "internal/pages/service.hpp"
#include "internal/pages/store_internal.hpp"
#include "internal/pages/symbols.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::pages {

namespace {

// 5u << 20 is 5,242,880 bytes. The size tests use >, so a document of exactly that size still
// passes.
constexpr size_t kMaxSymbolBytes = 5u << 20;  // 5 MiB, as the API's body limit

// scanSymbol reads these by position, so the order here and there must change together. A query
// must alias the table as s and put the draft and version documents after this list.
constexpr std::string_view kSymbolColumns =
    "s.id, s.public_id, s.name, s.category, s.built_in, s.current_version, s.draft_rev,"
    " s.updated_at";

// Used where a name is written: the insert in CreateSymbol and the update in SaveSymbolDraft. The
// constraint name is compared, so a clash on another unique key keeps its own error instead of
// being blamed on the name field.
kel::Err nameTaken(kel::Err err) {
  if (std::optional<std::string> c = store::UniqueViolation(err); c && *c == "symbols_name_ci")
    return core::FieldErr("NAME_TAKEN", "name", "A symbol with this name already exists.");
  return err;
}

// details carries ready JSON text, such as the output of issuesJSON, and stays empty when the
// message says it all.
kel::Err validation(std::string message, std::string details = {}) {
  return kel::Err::Of(core::Error("VALIDATION_FAILED", std::move(message), {}, std::move(details)));
}

}  // namespace

// Writes two rows that must stand or fall together, so the caller passes a transaction as q. The
// same document becomes both the draft and version 1, which is why a new symbol is published from
// the start.
Result<int64_t> insertSymbol(const core::Context& ctx, store::Q& q, std::string_view publicID,
                             std::string_view name, std::string_view category,
                             std::string_view doc) {
  int64_t id = 0;
  if (kel::Err e = q.QueryRow(ctx,
                              "INSERT INTO symbols (public_id, name, category, draft,"
                              " current_version) VALUES ($1, $2, $3, $4::jsonb, 1) RETURNING id",
                              {publicID, name, category, doc})
                       .Scan(id))
    return e;
  // current_version is already 1 at this point. Without this row the joins on it would find no
  // document for the symbol.
  if (auto r = q.Exec(ctx,
                      "INSERT INTO symbol_versions (symbol_id, version, document)"
                      " VALUES ($1, 1, $2::jsonb)",
                      {id, doc});
      !r)
    return r.err();
  return id;
}

// Reads one row in one of three shapes: the base columns alone, those plus the published document,
// or those plus draft and then published. The pointers given must match the query's select list;
// draft is read only when published is asked for too. On a scan error neither target is assigned.
kel::Err scanSymbol(const store::Row& row, Symbol& s, std::string* draft, std::string* published) {
  // The version document comes through a LEFT JOIN and is NULL for a symbol with no current
  // version, so it needs an optional. The caller sees that case as an empty string.
  std::optional<std::string> pub;
  std::string d;
  kel::Err e;
  if (draft && published) {
    e = row.Scan(s.ID, s.PublicID, s.Name, s.Category, s.BuiltIn, s.CurrentVersion, s.DraftRev,
                 s.UpdatedAt, d, pub);
  } else if (published) {
    e = row.Scan(s.ID, s.PublicID, s.Name, s.Category, s.BuiltIn, s.CurrentVersion, s.DraftRev,
                 s.UpdatedAt, pub);
  } else {
    e = row.Scan(s.ID, s.PublicID, s.Name, s.Category, s.BuiltIn, s.CurrentVersion, s.DraftRev,
                 s.UpdatedAt);
  }
  if (e) return e;
  if (draft) *draft = std::move(d);
  if (published) *published = pub.value_or("");
  return {};
}

void WriteJSON(core::JsonWriter& w, const Symbol& s) {
  w.BeginObject()
      .Field("id", s.ID)
      .Field("publicId", s.PublicID)
      .Field("name", s.Name)
      .Field("category", s.Category)
      .Field("builtIn", s.BuiltIn)
      .Key("currentVersion");
  // A symbol without a published version keeps the key with a null value, so readers find the
  // field either way.
  if (s.CurrentVersion) {
    w.Int(*s.CurrentVersion);
  } else {
    w.Null();
  }
  w.Field("draftRev", s.DraftRev).Field("updatedAt", core::FormatTime(s.UpdatedAt));
  // Both texts are already JSON from the database, so they go in raw; a quoted field would turn
  // them into strings. An empty one is left out, as happens with the draft of each symbol from
  // ListSymbols.
  if (!s.Draft.empty()) w.Key("draft").Raw(s.Draft);
  if (!s.Published.empty()) w.Key("published").Raw(s.Published);
  w.EndObject();
}

// Descending order on built_in puts true first, so built-in symbols lead; the rest of the order is
// category, then name regardless of case. Drafts are not selected here.
Result<std::vector<Symbol>> Service::ListSymbols(const core::Context& ctx) {
  Result<store::Rows> rows =
      db_.Query(ctx, fmt::format("SELECT {}, v.document::text FROM symbols s"
                                 " LEFT JOIN symbol_versions v"
                                 " ON v.symbol_id = s.id AND v.version = s.current_version"
                                 " ORDER BY s.built_in DESC, s.category, lower(s.name)",
                                 kSymbolColumns));
  if (!rows) return rows.err();
  std::vector<Symbol> out;
  while (rows->Next()) {
    Symbol s;
    if (kel::Err e = scanSymbol(rows->Current(), s, nullptr, &s.Published)) return e;
    out.push_back(std::move(s));
  }
  // The loop also ends when reading fails, so a partial list must not be returned as a full one.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// The LEFT JOIN keeps a symbol that has no published version; an inner join would report it as not
// found.
Result<Symbol> Service::GetSymbol(const core::Context& ctx, int64_t id) {
  store::RowResult row = db_.QueryRow(
      ctx,
      fmt::format("SELECT {}, s.draft::text, v.document::text FROM symbols s"
                  " LEFT JOIN symbol_versions v"
                  " ON v.symbol_id = s.id AND v.version = s.current_version WHERE s.id = $1",
                  kSymbolColumns),
      {id});
  if (kel::Err e = row.Error()) return e;
  if (!row.Found()) return core::E("NOT_FOUND", "Symbol not found.");
  Symbol s;
  if (kel::Err e = scanSymbol(row.Current(), s, &s.Draft, &s.Published)) return e;
  return s;
}

// Serves any stored version, not just the current one, and never the draft. An unknown symbol and
// an unknown version give the same NOT_FOUND.
Result<std::string> Service::GetSymbolDoc(const core::Context& ctx, std::string_view publicID,
                                          int64_t version) {
  std::string doc;
  kel::Err e = db_.QueryRow(ctx,
                            "SELECT v.document::text FROM symbols s"
                            " JOIN symbol_versions v ON v.symbol_id = s.id"
                            " WHERE s.public_id = $1 AND v.version = $2",
                            {publicID, version})
                   .Scan(doc);
  if (kel::Is(e, store::NoRows())) return core::E("NOT_FOUND", "Symbol version not found.");
  if (e) return e;
  return doc;
}

// Has two kinds of outcome. A document that is too large, breaks the schema, does not decode or
// has the wrong id comes back as an error; problems in a readable document come back in issues
// with a successful result. Callers must therefore look for issues of severity "error" themselves.
// An empty expectedID skips the id comparison.
Result<Service::checkedSymbol> Service::checkSymbol(const core::Context& ctx, std::string_view doc,
                                                    std::string_view expectedID) {
  if (doc.size() > kMaxSymbolBytes)
    return core::E("PAYLOAD_TOO_LARGE", "The symbol is larger than 5 MB.");
  // The first issue supplies the message, and the details hold the full list.
  if (std::vector<Issue> schema = ValidateSchema(doc, true); !schema.empty())
    return validation(schema.front().Message, issuesJSON(schema));
  Result<Document> parsed = Parse(doc);
  if (!parsed) return validation("The symbol document is not valid.");
  if (!expectedID.empty() && parsed->ID != expectedID)
    return validation("The document id does not match the symbol.");
  // Loaded only after the checks that need no database. It must stay alive through Analyze, which
  // gets plain pointers into it.
  Result<analysisEnv> in = env(ctx, db_);
  if (!in) return in.err();
  checkedSymbol out;
  out.doc = std::move(*parsed);
  // Analyze changes the document it is given; the caller gets the document as sent.
  Document copy = out.doc;
  Analysis an = Analyze(copy, in->snap.get(), in->symbols.get(), in->pageKind, in->tableExists,
                        in->urlAllowed, true, in->logged, false);
  out.issues = std::move(an.Issues);
  // Adds to the issues from Analyze a component that places this very symbol, compared by the
  // document's own id.
  walkComponents(out.doc.Components, [&](const Component& c) {
    if (c.Type == "symbol" && c.SymbolID == out.doc.ID)
      out.issues.push_back({.Severity = "error",
                            .Code = "SELF_REFERENCE",
                            .ComponentID = c.ID,
                            .Path = {},
                            .Message = "A symbol cannot contain itself.",
                            .Schema = {}});
  });
  return out;
}

// Accepts a document, gives it a new id, checks it as strictly as a publication and stores it.
// Issues below severity "error" do not stop the creation.
Result<Symbol> Service::CreateSymbol(const core::Context& ctx, const Actor& a,
                                     std::string_view body) {
  if (body.size() > kMaxSymbolBytes)
    return core::E("PAYLOAD_TOO_LARGE", "The symbol is larger than 5 MB.");
  Result<boost::json::value> v = core::ParseJSON(body, {.maxDepth = 256, .maxBytes = 16 << 20});
  if (!v || !v->is_object()) return validation("The symbol document is not valid JSON.");
  boost::json::object& obj = v->as_object();
  std::string publicID = NewPublicID("sym");
  // Replaces whatever id the client sent. It has to happen before the text is built, so that the
  // text checked and the text stored both carry the new id.
  obj["id"] = publicID;
  std::string doc = core::CanonicalJSON(*v);
  Result<checkedSymbol> checked = checkSymbol(ctx, doc, publicID);
  if (!checked) return checked.err();
  for (const Issue& i : checked->issues)
    if (i.Severity == "error") {
      return kel::Err::Of(core::Error("PUBLISH_BLOCKED", "Fix the errors in the symbol first.", {},
                                      issuesJSON(checked->issues)));
    }
  // A category that is missing, empty or not a string falls back to "custom" rather than failing.
  std::string category = "custom";
  if (auto c = obj.find("category"); c != obj.end())
    if (const boost::json::string* s = c->value().if_string(); s && !s->empty())
      category.assign(s->data(), s->size());
  int64_t id = 0;
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    Result<int64_t> made = insertSymbol(ctx, tx, publicID, checked->doc.Name, category, doc);
    if (!made) return nameTaken(made.err());
    id = *made;
    return audit(ctx, tx, a, "create", "symbol", publicID,
                 {{"name", quotedJSON(checked->doc.Name)}}, clock_);
  });
  if (e) return e;
  // Read back after the transaction because the database fills in values such as the row id and
  // the update time.
  return GetSymbol(ctx, id);
}

// Saves only if baseRev is still the stored revision. With draft_rev at 7, a save based on 7
// stores 8 and returns 8; a second save still based on 7 matches no row and gets VERSION_CONFLICT.
// The name column follows the draft at once, while the published version stays as it is.
Result<int64_t> Service::SaveSymbolDraft(const core::Context& ctx, const Actor& a, int64_t id,
                                         int64_t baseRev, std::string_view doc) {
  Result<Symbol> cur = GetSymbol(ctx, id);
  if (!cur) return cur.err();
  if (cur->BuiltIn)
    return core::E("FORBIDDEN", "Built-in symbols are read-only. Duplicate it to change it.");
  if (doc.size() > kMaxSymbolBytes)
    return core::E("PAYLOAD_TOO_LARGE", "The symbol is larger than 5 MB.");
  // A draft may be unfinished: only a document that does not decode meets the schema.
  Result<Document> parsed = Parse(doc);
  if (!parsed) {
    if (std::vector<Issue> schema = ValidateSchema(doc, true); !schema.empty())
      return validation(schema.front().Message, issuesJSON(schema));
  }
  // The first test also guards the second: parsed may hold no document here when the schema found
  // nothing to report.
  if (!parsed || parsed->ID != cur->PublicID)
    return validation("The document id does not match the symbol.");
  int64_t rev = 0;
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    // Comparing and raising the revision in one statement leaves no gap for another save to slip
    // in between.
    store::RowResult row = tx.QueryRow(ctx,
                                       "UPDATE symbols SET draft = $3::jsonb, name = $4,"
                                       " draft_rev = draft_rev + 1, updated_at = now()"
                                       " WHERE id = $1 AND draft_rev = $2 RETURNING draft_rev",
                                       {id, baseRev, doc, parsed->Name});
    if (kel::Err ue = row.Error()) return nameTaken(ue);
    if (!row.Found()) {
      std::string details;
      core::JsonWriter(details).BeginObject().Field("currentRev", cur->DraftRev).EndObject();
      return kel::Err::Of(core::Error("VERSION_CONFLICT",
                                      "The symbol was changed elsewhere. Reload it to continue.",
                                      {}, details));
    }
    if (kel::Err se = row.Scan(rev)) return se;
    return audit(ctx, tx, a, "save", "symbol", cur->PublicID,
                 {{"name", quotedJSON(parsed->Name)},
                  {"rev", std::to_string(rev)},
                  {"bytes", std::to_string(doc.size())}},
                 clock_);
  });
  if (e) return e;
  return rev;
}

// Publishes the stored draft, not a document from the caller, after the full check that saving
// skips. draft_rev is left alone, so an editor's base revision stays valid after a publication.
kel::Err Service::PublishSymbol(const core::Context& ctx, const Actor& a, int64_t id,
                                PublishResult& out) {
  out = {};
  Result<Symbol> cur = GetSymbol(ctx, id);
  if (!cur) return cur.err();
  if (cur->BuiltIn) return core::E("FORBIDDEN", "Built-in symbols are read-only.");
  Result<checkedSymbol> checked = checkSymbol(ctx, cur->Draft, cur->PublicID);
  if (!checked) return checked.err();
  // Set before the loop, so the caller gets the issues on success as well, including those that do
  // not block.
  out.Issues = checked->issues;
  for (const Issue& i : out.Issues)
    if (i.Severity == "error")
      return publishBlocked("Fix the errors before publishing.", out.Issues);
  int64_t version = 0;
  // The counter and the version row share one transaction, so current_version does not point to a
  // missing document. A NULL counter becomes 1, and 3 becomes 4.
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    // The number comes from the row update itself, so two publications get two numbers.
    kel::Err ue = tx.QueryRow(ctx,
                              "UPDATE symbols SET current_version = coalesce(current_version, 0)"
                              " + 1, updated_at = now() WHERE id = $1 RETURNING current_version",
                              {id})
                      .Scan(version);
    // The symbol existed when it was read above, so no row here means it was deleted in the
    // meantime.
    if (kel::Is(ue, store::NoRows())) return core::E("NOT_FOUND", "Symbol not found.");
    if (ue) return ue;
    if (auto r = tx.Exec(ctx,
                         "INSERT INTO symbol_versions (symbol_id, version, document)"
                         " VALUES ($1, $2, $3::jsonb)",
                         {id, version, cur->Draft});
        !r)
      return r.err();
    return audit(ctx, tx, a, "publish", "symbol", cur->PublicID,
                 {{"version", std::to_string(version)}, {"name", quotedJSON(cur->Name)}}, clock_);
  });
  if (e) return e;
  // Set only once the transaction has succeeded; after a failure it keeps the value from the reset
  // at the top.
  out.Version = version;
  return {};
}

}  // namespace kel::pages
