// Reading published versions, resolving a draft for the designer's preview, and the
// JSON forms of the publishing records.
#include <fmt/format.h>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/pages/publish.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/db.hpp"

namespace kel::pages {

// Key leaves the writer waiting for a value, which WriteIssues supplies, so nothing may be written
// between the two.
void WriteJSON(core::JsonWriter& w, const PublishResult& r) {
  w.BeginObject().Field("version", r.Version).Key("issues");
  WriteIssues(w, r.Issues);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Version& v) {
  w.BeginObject()
      .Field("version", v.Number)
      .Field("publishedAt", core::FormatTime(v.PublishedAt))
      .Field("publishedBy", v.PublishedBy)
      .Field("note", v.Note)
      .Field("current", v.Current)
      .EndObject();
}

// Newest version first. A page without versions, or an unknown id, gives an empty list and no
// error. The left join keeps versions whose publisher has no users row, with an empty name, and a
// page with no published_version has no current entry.
Result<std::vector<Version>> Service::Versions(const core::Context& ctx, int64_t id) {
  Result<store::Rows> rows =
      db_.Query(ctx,
                "SELECT v.version, v.published_at, coalesce(u.username, ''), v.note,"
                " coalesce(v.version = p.published_version, false)"
                " FROM page_versions v JOIN pages p ON p.id = v.page_id"
                " LEFT JOIN users u ON u.id = v.published_by"
                " WHERE v.page_id = $1 ORDER BY v.version DESC",
                {id});
  if (!rows) return rows.err();
  std::vector<Version> out;
  while (rows->Next()) {
    Version v;
    // The targets follow the order of the select list; change both together.
    if (kel::Err e = rows->Scan(v.Number, v.PublishedAt, v.PublishedBy, v.Note, v.Current))
      return e;
    out.push_back(std::move(v));
  }
  // The loop also ends when reading fails, so without this check a broken read would pass for a
  // shorter list.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<std::string> Service::VersionDocument(const core::Context& ctx, int64_t id,
                                             int64_t version) {
  std::string doc;
  kel::Err e = db_.QueryRow(ctx,
                            "SELECT document::text FROM page_versions"
                            " WHERE page_id = $1 AND version = $2",
                            {id, version})
                   .Scan(doc);
  // An unknown page and an unknown version end up here alike. This test comes before the general
  // one, which would return the bare no-rows error.
  if (kel::Is(e, store::NoRows())) return core::E("NOT_FOUND", "Version not found.");
  if (e) return e;
  return doc;
}

Result<ResolvedDraft> Service::ResolveDraft(const core::Context& ctx, std::string_view doc) {
  Result<Document> parsed = Parse(doc);
  if (!parsed) return core::E("VALIDATION_FAILED", "The draft is not valid.");
  Result<analysisEnv> in = env(ctx, db_);
  // Holds the snapshot and symbols that Analyze gets as plain pointers, so it has to outlive that
  // call.
  if (!in) return in.err();
  // The preview shows the current symbol versions; error issues do not stop it.
  Analysis an = Analyze(*parsed, in->snap.get(), in->symbols.get(), in->pageKind, in->tableExists,
                        in->urlAllowed, false, in->logged, true);
  ResolvedDraft out;
  out.TagMap = std::move(an.TagMap);
  out.Machines = std::move(an.Machines);
  // Keys join id and version, as in "pump@3", so two versions of one symbol stay apart. Only
  // TagMap and Machines were moved out of the analysis; Symbols is still whole here.
  for (const auto& [publicID, version] : an.Symbols) {
    Result<std::string> sym = GetSymbolDoc(ctx, publicID, version);
    if (!sym) continue;  // a version that cannot be read is simply missing
    out.SymbolDocs[fmt::format("{}@{}", publicID, version)] = std::move(*sym);
  }
  return out;
}

}  // namespace kel::pages
