// Copying a page, listing what refers to a page, and deleting it.
#include <boost/json.hpp>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pages/service.hpp"
#include "internal/pages/store_internal.hpp"
#include "internal/store/db.hpp"

namespace kel::pages {

// Copies a page from its stored draft: reads the source with Get, gives the document a new
// identity, inserts it as a new row and reads that row back. The INSERT sets no published version,
// so what gets copied is the draft and not a publication.
Result<Page> Service::Duplicate(const core::Context& ctx, const Actor& a, int64_t id,
                                std::string_view name, std::string_view slug) {
  auto src = Get(ctx, id);
  if (!src) return src.err();
  std::string newName = name.empty() ? src->Summary.Name + " (copy)" : std::string(name);
  std::string newSlug = slug.empty() ? Slugify(newName) : std::string(slug);
  // A slug derived by Slugify passes through this check too, so a name that yields no usable slug
  // is refused here before anything is written.
  if (!validSlug(newSlug))
    return core::FieldErr("VALIDATION_FAILED", "slug",
                          "Use 2–63 lower-case letters, numbers and dashes.");
  std::string publicID = NewPublicID(src->Summary.Kind == "popup" ? "pp" : "pg");

  auto v = core::ParseJSON(src->Draft);
  if (!v) return v.err();
  if (!v->is_object()) return kel::Err::New("page draft is not a JSON object");
  boost::json::object& doc = v->as_object();
  // The document repeats the id, name and slug of its row. Left alone, the copy's draft would
  // still name the source page.
  doc["id"] = publicID;
  doc["name"] = newName;
  doc["slug"] = newSlug;
  std::string draft = core::CanonicalJSON(*v);

  int64_t newID = 0;
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    auto row = tx.QueryRow(ctx,
                           "INSERT INTO pages (public_id, name, slug, kind, icon, draft, "
                           "draft_updated_by) VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7) "
                           "RETURNING id",
                           {publicID, newName, newSlug, src->Summary.Kind, src->Summary.Icon, draft,
                            a.ID > 0 ? store::Arg(a.ID) : store::Arg(nullptr)});
    // Returning here skips the audit entry. Row and entry are written through the same
    // transaction.
    if (kel::Err se = row.Scan(newID)) return slugConflict(se);
    return audit(ctx, tx, a, "create", "page", publicID,
                 {{"duplicateOf", jsonText(src->Summary.PublicID)}, {"name", jsonText(newName)}},
                 clock_);
  });
  if (e) return e;
  return Get(ctx, newID);
}

Result<std::vector<Reference>> Service::References(const core::Context& ctx, int64_t id) {
  std::string publicID, pageName;
  kel::Err e = db_.QueryRow(ctx, "SELECT public_id, name FROM pages WHERE id = $1", {id})
                   .Scan(publicID, pageName);
  if (kel::Is(e, store::NoRows())) return core::E("NOT_FOUND", "Page not found.");
  if (e) return e;

  std::vector<Reference> out;
  // Runs one query that must give a single text column. An empty name is replaced by the fallback,
  // so a menu entry without a label is listed under the page's own name.
  auto collect = [&](std::string_view kind, std::string_view sql, const store::Args& args,
                     const std::string& fallback) -> kel::Err {
    auto rows = db_.Query(ctx, sql, args);
    if (!rows) return rows.err();
    while (rows->Next()) {
      std::string n;
      if (kel::Err se = rows->Scan(n)) return se;
      out.push_back(Reference{std::string(kind), n.empty() ? fallback : n});
    }
    return rows->Error();
  };
  if (kel::Err ce =
          collect("navigation", "SELECT label FROM navigation_items WHERE page_id = $1 ORDER BY id",
                  {id}, pageName))
    return ce;
  if (kel::Err ce = collect(
          "home_page", "SELECT username FROM users WHERE home_page_id = $1 ORDER BY id", {id}, ""))
    return ce;
  // A plain text search: the id's "_" would be a wildcard of LIKE, so strpos it is.
  std::string quoted = "\"" + publicID + "\"";
  // A reference ends with a quote or with "@" and a version. Searching for both endings behind an
  // opening quote keeps an id such as pg_ab from matching pg_abc.
  std::string pinned = "\"" + publicID + "@";
  // Looks in the draft and the currently published version of other pages. Older versions do not
  // count, and a page that links to itself does not block its own deletion.
  if (kel::Err ce = collect("page",
                            "SELECT p.name FROM pages p "
                            " WHERE p.id <> $1 AND ("
                            "   strpos(p.draft::text, $2) > 0 OR strpos(p.draft::text, $3) > 0 "
                            "   OR EXISTS (SELECT 1 FROM page_versions v "
                            "               WHERE v.page_id = p.id AND v.version = "
                            "                     p.published_version AND ("
                            "                 strpos(v.document::text, $2) > 0 "
                            "                 OR strpos(v.document::text, $3) > 0))) "
                            " ORDER BY p.id",
                            {id, quoted, pinned}, ""))
    return ce;
  return out;
}

kel::Err Service::Delete(const core::Context& ctx, const Actor& a, int64_t id, bool force) {
  auto refs = References(ctx, id);
  if (!refs) return refs.err();
  // The references are written out as JSON before the decision, because both the refusal below and
  // the audit entry of a forced deletion carry this text.
  std::string list;
  {
    core::JsonWriter w(list);
    w.BeginArray();
    for (const auto& r : *refs) WriteJSON(w, r);
    w.EndArray();
  }
  if (!refs->empty() && !force)
    return kel::Err::Of(
        core::Error("REFERENCES_EXIST", "Other items refer to this page.", "", list));
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    std::string publicID, name;
    kel::Err de =
        tx.QueryRow(ctx, "DELETE FROM pages WHERE id = $1 RETURNING public_id, name", {id})
            .Scan(publicID, name);
    // References has already found the page, so no row here means that it was deleted in between.
    if (kel::Is(de, store::NoRows())) return core::E("NOT_FOUND", "Page not found.");
    if (de) return de;
    return audit(ctx, tx, a, "delete", "page", publicID,
                 {{"name", jsonText(name)}, {"references", list}}, clock_);
  });
  if (e) return e;
  // Told after the transaction has succeeded, so the listener hears of no deletion that failed.
  if (listener_) listener_->PagesChanged(ctx);
  return {};
}

}  // namespace kel::pages
