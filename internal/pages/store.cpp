// Reading and creating pages: the page record the designer sees, built from one
// statement per read.
#include <boost/json.hpp>

#include <set>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/pages/service.hpp"
#include "internal/pages/store_internal.hpp"
#include "internal/store/db.hpp"

namespace kel::pages {

namespace {

// One row per page; a null $1 selects them all. The left joins keep pages that have no published
// version, no known draft author or no lock holder. The two CASE columns blank a lock whose time
// has passed, so a lapsed lock reads as no lock. The column order must match the Scan call in
// readPages.
constexpr std::string_view kPageSelect = R"(
SELECT p.id, p.public_id, p.name, p.slug, p.kind, p.icon, p.published_version,
       v.published_at,
       coalesce((SELECT max(x.version) FROM page_versions x WHERE x.page_id = p.id), 0),
       p.draft_updated_at, coalesce(u.username, ''), p.draft_rev,
       CASE WHEN p.edit_lock_expires > now() THEN coalesce(lu.username, '') ELSE '' END,
       CASE WHEN p.edit_lock_expires > now() THEN p.edit_lock_expires END,
       (SELECT count(*) FROM page_grants g WHERE g.page_id = p.id),
       coalesce((SELECT g.level FROM page_grants g
                  WHERE g.page_id = p.id AND g.user_id IS NULL LIMIT 1), ''),
       p.draft::text, v.document::text
  FROM pages p
  LEFT JOIN page_versions v ON v.page_id = p.id AND v.version = p.published_version
  LEFT JOIN users u ON u.id = p.draft_updated_by
  LEFT JOIN users lu ON lu.id = p.edit_lock_user
 WHERE $1::bigint IS NULL OR p.id = $1
 ORDER BY p.kind, lower(p.name), p.id)";

// The draft's parameters as raw JSON, when the draft decodes and has any.
std::vector<std::string> draftParameters(std::string_view draft) {
  std::vector<std::string> out;
  auto doc = Parse(draft);
  if (!doc || doc->Parameters.empty()) return out;
  // The typed document only tells whether there are parameters. The text is parsed a second time
  // as plain JSON so that each entry is passed on with its own keys and not rebuilt from typed
  // fields.
  auto v = core::ParseJSON(draft);
  if (!v || !v->is_object()) return out;
  const auto* ps = v->as_object().if_contains("parameters");
  if (!ps || !ps->is_array()) return out;
  for (const auto& p : ps->as_array()) out.push_back(core::ToJSON(p));
  return out;
}

}  // namespace

// Maps a symbol's public id to its current version, 0 when it has none. A failed query gives an
// empty map and a row that does not scan is left out; readPages then takes such a symbol as
// version 0.
std::map<std::string, int64_t> symbolVersions(const core::Context& ctx, store::Q& q) {
  std::map<std::string, int64_t> out;
  // With the caller's own context, a cancelled request would end in an empty map, which looks the
  // same as having no symbols.
  core::Context c = core::WithoutCancel(ctx);
  auto rows = q.Query(c, "SELECT public_id, coalesce(current_version, 0) FROM symbols");
  if (!rows) return out;
  while (rows->Next()) {
    std::string id;
    int64_t v = 0;
    if (rows->Scan(id, v)) continue;
    out[id] = v;
  }
  return out;
}

// Works in two passes: the first collects the rows and frees the connection, the second derives
// parameters, unpublished changes and symbol lists from the two documents of each page. An unknown
// id gives an empty vector, not an error.
Result<std::vector<Page>> Service::readPages(const core::Context& ctx, std::optional<int64_t> id) {
  auto rows = db_.Query(ctx, kPageSelect, {id});
  if (!rows) return rows.err();
  std::vector<Page> out;
  // Runs parallel to out: published[i] is the published text of out[i], without a value when the
  // page has no published version.
  std::vector<std::optional<std::string>> published;
  while (rows->Next()) {
    Page p;
    PageSummary& s = p.Summary;
    std::optional<std::string> pub;
    if (kel::Err e =
            rows->Scan(s.ID, s.PublicID, s.Name, s.Slug, s.Kind, s.Icon, s.PublishedVersion,
                       s.PublishedAt, s.LastVersion, s.DraftUpdatedAt, s.DraftUpdatedBy, s.DraftRev,
                       s.LockedBy, s.LockExpires, s.GrantCount, s.AllUsers, p.Draft, pub))
      return e;
    out.push_back(std::move(p));
    published.push_back(std::move(pub));
  }
  if (kel::Err e = rows->Error()) return e;
  rows->Close();  // its connection back before the symbol read takes one

  std::optional<std::map<std::string, int64_t>> versions;  // read once, when needed
  for (size_t i = 0; i < out.size(); ++i) {
    PageSummary& s = out[i].Summary;
    const std::optional<std::string>& pubText = published[i];
    s.Parameters = draftParameters(out[i].Draft);
    // jsonEqual compares canonical forms, so a different key order is no change. A page without a
    // published version counts as having unpublished changes.
    s.Unpublished = !pubText || !jsonEqual(out[i].Draft, *pubText);
    if (!pubText) continue;
    auto pub = Parse(*pubText);
    if (!pub) continue;
    if (!versions) versions = symbolVersions(ctx, db_);
    std::set<std::string> seen;
    walkComponents(pub->Components, [&](const Component& c) {
      // The first instance in walk order decides for its symbol. With instances pinned at 2 and
      // then 3 and a current version of 3, the symbol is listed once and is outdated, because 2 <
      // 3.
      if (c.Type != "symbol" || !seen.insert(c.SymbolID).second) return;
      s.Symbols.push_back(c.SymbolID);
      auto it = versions->find(c.SymbolID);
      // A symbol missing from the table counts as version 0, so a pin of 0 or more is listed but
      // not called outdated.
      int64_t cur = it == versions->end() ? 0 : it->second;
      if (c.SymbolVersion < cur) s.OutdatedSymbols.push_back(c.SymbolID);
    });
  }
  return out;
}

Result<std::vector<Page>> Service::List(const core::Context& ctx) {
  auto pages = readPages(ctx, std::nullopt);
  if (!pages) return pages.err();
  // The drafts can go only now, since readPages needs them for the parameters and the comparison.
  // WriteJSON writes an emptied draft as null.
  for (auto& p : *pages) p.Draft.clear();
  return pages;
}

Result<Page> Service::Get(const core::Context& ctx, int64_t id) {
  auto pages = readPages(ctx, id);
  if (!pages) return pages.err();
  if (pages->empty()) return core::E("NOT_FOUND", "Page not found.");
  return std::move(pages->front());
}

// Checks name, slug, kind, size and icon in that order and reports the first failure, all before
// the database is touched. The page is then inserted together with its audit entry and read back
// through Get.
Result<Page> Service::Create(const core::Context& ctx, const Actor& a, const CreateRequest& req) {
  std::string name = trimSpace(req.Name);
  std::string kind = req.Kind.empty() ? "page" : req.Kind;
  // The slug is derived from the trimmed name. A slug given by the caller is not rewritten and has
  // to pass validSlug as it stands.
  std::string slug = req.Slug.empty() ? Slugify(name) : req.Slug;
  const kindSize* ks = KindSize(kind);
  int64_t width = req.Width, height = req.Height;
  // A width of 0 means that no size was given, and both defaults apply: width 0 with height 500
  // drops the 500. A width without a height keeps height 0 and fails the range check below.
  if (width == 0 && ks) {
    width = ks->defW;
    height = ks->defH;
  }

  if (name.empty() || charCount(name) > 100)
    return core::FieldErr("VALIDATION_FAILED", "name", "Enter a name of up to 100 characters.");
  if (!validSlug(slug))
    return core::FieldErr("VALIDATION_FAILED", "slug",
                          "Use 2–63 lower-case letters, numbers and dashes.");
  // KindSize gives null for an unknown kind, so this test has to come before the range check that
  // reads through ks.
  if (!ks)
    return core::FieldErr("VALIDATION_FAILED", "kind",
                          "Kind must be page, popup, header or sidebar.");
  if (width < ks->minW || width > ks->maxW || height < ks->minH || height > ks->maxH)
    return core::FieldErr(
        "VALIDATION_FAILED", "width",
        fmt::format("Canvas size must be {}–{} × {}–{}.", ks->minW, ks->maxW, ks->minH, ks->maxH));
  if (!validIcon(req.Icon)) return core::FieldErr("VALIDATION_FAILED", "icon", "Unknown icon.");

  // Made before the insert because the same id goes into both the public_id column and the
  // document's id.
  std::string publicID = NewPublicID(kind == "popup" ? "pp" : "pg");

  namespace json = boost::json;
  json::object doc;
  doc["schemaVersion"] = 1;
  doc["id"] = publicID;
  doc["name"] = name;
  doc["slug"] = slug;
  doc["kind"] = kind;
  doc["icon"] = req.Icon;
  doc["canvas"] = json::object{
      {"width", width}, {"height", height}, {"background", ""}, {"grid", 8}, {"scaleMode", "fit"}};
  doc["parameters"] = json::array();
  doc["components"] = json::array();
  doc["popups"] = json::array();

  if (req.TemplateID != 0) {
    if (kel::Err e = fromTemplate(ctx, doc, req.TemplateID, kind)) return e;
  }
  std::string draft = core::CanonicalJSON(doc);

  int64_t id = 0;
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    // The insert and the audit entry share one transaction: an error returned from this function
    // undoes both, so no page stays without its entry.
    auto row = tx.QueryRow(ctx,
                           "INSERT INTO pages (public_id, name, slug, kind, icon, draft, "
                           "draft_updated_by) VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7) "
                           "RETURNING id",
                           {publicID, name, slug, kind, req.Icon, draft,
                            a.ID > 0 ? store::Arg(a.ID) : store::Arg(nullptr)});
    if (kel::Err se = row.Scan(id)) return slugConflict(se);
    return audit(ctx, tx, a, "create", "page", publicID,
                 {{"name", jsonText(name)}, {"slug", jsonText(slug)}, {"kind", jsonText(kind)}},
                 clock_);
  });
  if (e) return e;
  return Get(ctx, id);
}

// --- JSON ---

namespace {

void writeStrings(core::JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  w.Key(key).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// Writes into an object the caller has already opened. Both page writers use it, so a full page is
// the summary's fields with the draft beside them on the same level.
void writeSummaryFields(core::JsonWriter& w, const PageSummary& s) {
  w.Field("id", s.ID);
  w.Field("publicId", s.PublicID);
  w.Field("name", s.Name);
  w.Field("slug", s.Slug);
  w.Field("kind", s.Kind);
  w.Field("icon", s.Icon);
  w.Key("publishedVersion");
  s.PublishedVersion ? w.Int(*s.PublishedVersion) : w.Null();
  w.Key("publishedAt");
  s.PublishedAt ? w.String(core::FormatTime(*s.PublishedAt)) : w.Null();
  w.Field("lastVersion", s.LastVersion);
  w.Field("draftUpdatedAt", core::FormatTime(s.DraftUpdatedAt));
  w.Field("draftUpdatedBy", s.DraftUpdatedBy);
  w.Field("draftRev", s.DraftRev);
  w.Field("unpublishedChanges", s.Unpublished);
  // The lock fields and allUsers are left out when unset, while publishedVersion and publishedAt
  // stay in the object as null.
  if (!s.LockedBy.empty()) w.Field("lockedBy", s.LockedBy);
  if (s.LockExpires) w.Field("lockExpires", core::FormatTime(*s.LockExpires));
  writeStrings(w, "symbols", s.Symbols);
  writeStrings(w, "outdatedSymbols", s.OutdatedSymbols);
  w.Key("parameters").BeginArray();
  // Each entry is JSON text already; String would quote it a second time.
  for (const auto& p : s.Parameters) w.Raw(p);
  w.EndArray();
  w.Field("grantCount", s.GrantCount);
  if (!s.AllUsers.empty()) w.Field("allUsers", s.AllUsers);
}

}  // namespace

void WriteJSON(core::JsonWriter& w, const PageSummary& s) {
  w.BeginObject();
  writeSummaryFields(w, s);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Page& p) {
  w.BeginObject();
  writeSummaryFields(w, p.Summary);
  w.Key("draft");
  p.Draft.empty() ? w.Null() : w.Raw(p.Draft);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Reference& r) {
  w.BeginObject().Field("kind", r.Kind).Field("name", r.Name).EndObject();
}

}  // namespace kel::pages
