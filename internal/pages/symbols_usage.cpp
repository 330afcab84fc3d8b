// The pages that use a symbol, moving them to its current version, duplicating and
// deleting symbols.
#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <limits>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pages/publish.hpp"
#include "internal/pages/service.hpp"
#include "internal/pages/symbols.hpp"
#include "internal/store/db.hpp"

namespace kel::pages {

namespace {

// Answers which pages hold instances of a symbol and acts on the answer. Service::Usages picks
// candidate pages in SQL, and usageOf parses their texts through countInstances to decide whether
// each page counts and whether it is outdated. RepublishUsages takes that list and runs
// republishOne on the outdated pages, one transaction per page. DeleteSymbol refuses to go on
// while the same list is not empty. DuplicateSymbol stands apart: it edits a copy of the symbol
// document and hands it to CreateSymbol. The WriteJSON overloads encode the result types.
struct instanceCount {
  int64_t count = 0;
  int64_t lowest = std::numeric_limits<int64_t>::max();
};

// A text that does not parse counts as zero instances, like a page without the symbol. While count
// is 0, lowest keeps the largest int64, so callers must check count before using it.
instanceCount countInstances(std::string_view publicID, std::string_view text) {
  instanceCount out;
  Result<Document> d = Parse(text);
  if (!d) return out;
  walkComponents(d->Components, [&](const Component& c) {
    if (c.Type != "symbol" || c.SymbolID != publicID) return;
    ++out.count;
    out.lowest = std::min(out.lowest, c.SymbolVersion);
  });
  return out;
}

}  // namespace

void WriteJSON(core::JsonWriter& w, const Usage& u) {
  w.BeginObject()
      .Field("pageId", u.PageID)
      .Field("publicId", u.PublicID)
      .Field("name", u.Name)
      .Field("publishedWith", u.PublishedWith)
      .Field("outdated", u.Outdated)
      .Field("instances", u.Instances)
      .Field("unpublishedChanges", u.HasDraftChange)
      .EndObject();
}

void WriteJSON(core::JsonWriter& w, const RepublishResult& r) {
  w.BeginObject().Field("pageId", r.PageID).Field("name", r.Name).Field("ok", r.OK);
  // Version is set only after a successful republish, so a failed page is written without the key.
  if (r.Version != 0) w.Field("version", r.Version);
  if (!r.Issues.empty()) {
    w.Key("issues");
    WriteIssues(w, r.Issues);
  }
  w.EndObject();
}

// Returns nullopt when neither text holds an instance, which lets the caller pass pages that only
// mention the id. The published arguments decide PublishedWith and Outdated; the draft affects
// only the count and the change flag.
std::optional<Usage> usageOf(std::string_view publicID, int64_t current, int64_t pageID,
                             std::string_view pagePublicID, std::string_view name,
                             std::string_view draft, const std::optional<std::string>& published) {
  Usage u;
  u.PageID = pageID;
  u.PublicID = pagePublicID;
  u.Name = name;
  instanceCount inDraft = countInstances(publicID, draft);
  if (published) {
    instanceCount inPub = countInstances(publicID, *published);
    // The larger count, not the sum, because draft and published normally hold the same instances:
    // 3 in the draft and 2 published give 3.
    u.Instances = std::max(inDraft.count, inPub.count);
    // Without this check a page whose published document has no instance would report the largest
    // int64 as its version. With pins 2 and 5 and current 5, PublishedWith is 2 and Outdated is
    // true.
    if (inPub.count > 0) {
      u.PublishedWith = inPub.lowest;
      u.Outdated = inPub.lowest < current;
    }
    u.HasDraftChange = !jsonEqual(draft, *published);
  } else {
    u.Instances = inDraft.count;
  }
  if (u.Instances < 1) return std::nullopt;
  return u;
}

// The LEFT JOIN keeps pages that were never published; their document arrives as an empty optional
// and only the draft is searched.
Result<std::vector<Usage>> Service::Usages(const core::Context& ctx, int64_t id) {
  Result<Symbol> sym = GetSymbol(ctx, id);
  if (!sym) return sym.err();
  // A symbol without a current version gives 0, and no pinned version of 0 or more is below that,
  // so none of its pages is outdated.
  const int64_t current = sym->CurrentVersion.value_or(0);
  // Only pages whose text holds the quoted id are decoded; strpos, not LIKE, whose "_"
  // is a wildcard.
  Result<store::Rows> rows =
      db_.Query(ctx,
                "SELECT p.id, p.public_id, p.name, p.draft::text, v.document::text FROM pages p"
                " LEFT JOIN page_versions v ON v.page_id = p.id AND v.version = p.published_version"
                " WHERE strpos(p.draft::text, $1) > 0 OR strpos(v.document::text, $1) > 0"
                " ORDER BY lower(p.name)",
                {"\"" + sym->PublicID + "\""});
  if (!rows) return rows.err();
  std::vector<Usage> out;
  while (rows->Next()) {
    int64_t pageID = 0;
    std::string pid, name, draft;
    std::optional<std::string> published;
    if (kel::Err e = rows->Scan(pageID, pid, name, draft, published)) return e;
    // The SQL match is only a text search, so the id may stand somewhere other than in a symbol
    // instance; usageOf drops such rows.
    if (std::optional<Usage> u =
            usageOf(sym->PublicID, current, pageID, pid, name, draft, published))
      out.push_back(std::move(*u));
  }
  // Checked after the loop so that a read which broke off returns its error and not a shortened
  // list.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// Publishes the already published document again and puts a differing draft back. From u only the
// page id is used; the texts are read anew under a row lock, which keeps the draft from changing
// between this read and the write below.
kel::Err Service::republishOne(const core::Context& ctx, const Actor& a, const Usage& u,
                               RepublishResult& out) {
  std::string publicID;
  PublishResult pub;
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    std::string draft, published;
    kel::Err err = tx.QueryRow(ctx,
                               "SELECT p.public_id, p.draft::text, v.document::text FROM pages p"
                               " JOIN page_versions v"
                               " ON v.page_id = p.id AND v.version = p.published_version"
                               " WHERE p.id = $1 FOR UPDATE OF p",
                               {u.PageID})
                       .Scan(publicID, draft, published);
    // The inner join also gives no row for a page without a published version, so that case ends
    // here too.
    if (kel::Is(err, store::NoRows())) return core::E("NOT_FOUND", "Page not found.");
    if (err) return err;
    // Compared on the texts as read before publishDoc runs; the result decides whether the old
    // draft is written back after it.
    const bool same = jsonEqual(draft, published);
    if (kel::Err pe = publishDoc(ctx, tx, u.PageID, publicID, true, a, published, "Symbol update",
                                 "publish", pub))
      return pe;
    // The designer's unpublished changes stay in the draft; the revision keeps its rise.
    if (!same) {
      if (auto r =
              tx.Exec(ctx, "UPDATE pages SET draft = $2::jsonb WHERE id = $1", {u.PageID, draft});
          !r)
        return r.err();
    }
    return {};
  });
  // Moved out before the error check, so a page that failed to publish still hands its issues to
  // the caller.
  out.Issues = std::move(pub.Issues);
  if (e) return e;
  out.OK = true;
  out.Version = pub.Version;
  // Runs only once the transaction has succeeded, since a failure returned above.
  afterPublish(ctx, publicID, pub.Version);
  return {};
}

Result<std::vector<RepublishResult>> Service::RepublishUsages(const core::Context& ctx,
                                                              const Actor& a, int64_t id) {
  Result<std::vector<Usage>> usages = Usages(ctx, id);
  if (!usages) return usages.err();
  std::vector<RepublishResult> out;
  for (const Usage& u : *usages) {
    if (!u.Outdated) continue;
    RepublishResult r;
    r.PageID = u.PageID;
    r.Name = u.Name;
    // A failing page is logged and still listed, and the loop goes on. Pages republished earlier
    // keep their new version because each had its own transaction.
    if (kel::Err e = republishOne(ctx, a, u, r))
      log_.Warn("republish page", {{"page", u.PublicID}, {"err", e}});
    out.push_back(std::move(r));
  }
  return out;
}

Result<Symbol> Service::DuplicateSymbol(const core::Context& ctx, const Actor& a, int64_t id,
                                        std::string_view name) {
  Result<Symbol> src = GetSymbol(ctx, id);
  if (!src) return src.err();
  // The published text wins; the draft is copied only for a symbol that has nothing published.
  const std::string& from = src->Published.empty() ? src->Draft : src->Published;
  Result<boost::json::value> v = core::ParseJSON(from, {.maxDepth = 256, .maxBytes = 16 << 20});
  if (!v) return v.err();
  // as_object below throws on any other kind of value, so this turns the case into an ordinary
  // error.
  if (!v->is_object()) return kel::Err::New("the symbol document is not a JSON object");
  boost::json::object& obj = v->as_object();
  // Assigning through the key replaces or adds it. An empty name argument turns "Pump" into "Pump
  // (copy)".
  obj["name"] = name.empty() ? src->Name + " (copy)" : std::string(name);
  obj["category"] = "custom";
  return CreateSymbol(ctx, a, core::CanonicalJSON(*v));
}

kel::Err Service::DeleteSymbol(const core::Context& ctx, const Actor& a, int64_t id) {
  Result<Symbol> sym = GetSymbol(ctx, id);
  if (!sym) return sym.err();
  if (sym->BuiltIn) return core::E("FORBIDDEN", "Built-in symbols cannot be deleted.");
  Result<std::vector<Usage>> usages = Usages(ctx, id);
  if (!usages) return usages.err();
  // The error carries the using pages as a JSON array in its details, so the caller can show which
  // ones block the deletion.
  if (!usages->empty()) {
    std::string details;
    core::JsonWriter w(details);
    w.BeginArray();
    for (const Usage& u : *usages) WriteJSON(w, Reference{.Kind = "page", .Name = u.Name});
    w.EndArray();
    return kel::Err::Of(core::Error(
        "REFERENCES_EXIST", "Pages use this symbol. Remove it from them first.", {}, details));
  }
  return store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    auto r = tx.Exec(ctx, "DELETE FROM symbols WHERE id = $1", {id});
    if (!r) return r.err();
    // The symbol existed at the lookup above, so zero rows means it was removed in between.
    if (r->rowsAffected == 0) return core::E("NOT_FOUND", "Symbol not found.");
    // Written in the same transaction as the delete, and its error becomes the result of that
    // transaction.
    return audit(ctx, tx, a, "delete", "symbol", sym->PublicID, {{"name", quotedJSON(sym->Name)}},
                 clock_);
  });
}

}  // namespace kel::pages
