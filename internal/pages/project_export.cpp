// Export: the whole project into one zip archive in memory (assets first in id order,
// project.json last), then one audit entry. Machines leave without their secrets.
#include <set>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/model/protocol.hpp"
#include "internal/pages/project.hpp"
#include "internal/pages/service.hpp"
#include "internal/platform/zipstream/memory.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/db.hpp"
#include "internal/store/lines.hpp"
#include "internal/store/machines.hpp"

namespace kel::pages {

namespace {

// Only the settings the protocol lists and that are not secret; a URL keeps no
// user-info.
model::Machine exportable(const model::Machine& in) {
  model::Machine m = in.WithoutSecrets();
  const model::ProtocolInfo* p = model::Protocol(m.Protocol);
  std::map<std::string, std::string> kept;
  for (auto& [k, v] : m.Settings) {
    // A machine whose protocol is unknown here leaves with no settings at all, because without the
    // protocol's list nothing can be told to belong to it. A secret setting is dropped even when
    // the list has it.
    if (!p || !p->HasSetting(k) || model::IsSecretSetting(k)) continue;
    std::string value = v;
    if (const size_t scheme = value.find("://"); scheme != std::string::npos) {
      const size_t hostStart = scheme + 3;
      const size_t end = value.find_first_of("/?#", hostStart);
      const size_t at = value.rfind('@', end == std::string::npos ? value.size() : end);
      // The lower bound matters because the backward search may run past the host part and find an
      // '@' in front of the scheme.
      if (at != std::string::npos && at >= hostStart) value.erase(hostStart, at + 1 - hostStart);
    }
    kept.emplace(k, std::move(value));
  }
  m.Settings = std::move(kept);
  return m;
}

}  // namespace

// Turns the data tables into a form that does not depend on this database: tags are named by
// machine and tag name instead of by id. The first pass over the tables collects the ids, one
// lookup resolves them all, and the second pass builds the output.
Result<std::vector<ProjectDataTable>> exportDataTables(const core::Context& ctx, store::Q& q) {
  Result<std::vector<model::DataTable>> tables = store::ListDataTables(ctx, q);
  if (!tables) return tables.err();
  std::vector<int64_t> ids;
  for (const model::DataTable& t : *tables)
    for (int64_t id : t.Options.TagIDs()) ids.push_back(id);
  Result<std::map<int64_t, store::TagRef>> tags = store::TagsByID(ctx, q, ids);
  if (!tags) return tags.err();
  // Gives nothing both for an option that is not set and for an id the lookup did not return, so a
  // dangling tag id leaves the table without that reference but does not fail the export.
  auto refOf = [&](const std::optional<int64_t>& id) -> std::optional<ProjectTagRef> {
    if (!id) return std::nullopt;
    auto it = tags->find(*id);
    if (it == tags->end()) return std::nullopt;
    return ProjectTagRef{it->second.MachineName, it->second.Name};
  };
  std::vector<ProjectDataTable> out;
  for (const model::DataTable& t : *tables) {
    ProjectDataTable p;
    p.Name = t.Name;
    p.Description = t.Description;
    p.LogMode = t.LogMode;
    p.IntervalMs = t.IntervalMs;
    p.RetentionDays = t.RetentionDays;
    p.RollupRetentionDays = t.RollupRetentionDays;
    p.Enabled = t.Enabled;
    // The options are copied whole, ids included. The three ids are then translated from t, which
    // still has them, and cleared in the copy, since a row id means nothing in another
    // installation.
    p.Options = t.Options;
    p.FastTag = refOf(t.Options.FastTagID);
    p.TriggerTag = refOf(t.Options.TriggerTagID);
    p.InterlockTag = refOf(t.Options.InterlockTagID);
    p.Options.FastTagID.reset();
    p.Options.TriggerTagID.reset();
    p.Options.InterlockTagID.reset();
    // Inactive columns, and columns with no tag or no machine name, are left out: the import side
    // finds a column's tag by those names.
    for (const model::Column& c : t.Columns)
      if (c.Active && c.TagID && !c.MachineName.empty())
        p.Columns.push_back({{c.MachineName, c.TagName}, c.ColumnName, c.IntervalMs});
    out.push_back(std::move(p));
  }
  return out;
}

// Collects everything into p, writes the archive and hands it over only when the audit entry is
// stored. out is emptied first and filled last, so after any error the caller holds an empty
// string and not half an archive.
kel::Err Service::Export(const core::Context& ctx, const Actor& a, bool withMachines,
                         std::string_view appVersion, std::string_view site, std::string& out) {
  out.clear();
  Project p;
  p.Format = 1;
  p.ExportedAt = core::FormatLocalTime(clock_.Now());
  p.AppVersion = appVersion;
  p.Site = site;
  {
    // The left join keeps pages that were never published; their document is NULL and Published
    // stays unset. Ordering by id gives the same order on each export of the same data.
    Result<store::Rows> rows = db_.Query(
        ctx,
        "SELECT p.public_id, p.name, p.slug, p.kind, p.icon, p.draft::text, v.document::text"
        " FROM pages p LEFT JOIN page_versions v"
        " ON v.page_id = p.id AND v.version = p.published_version ORDER BY p.id");
    if (!rows) return rows.err();
    while (rows->Next()) {
      ProjectPage pg;
      if (kel::Err e =
              rows->Scan(pg.PublicID, pg.Name, pg.Slug, pg.Kind, pg.Icon, pg.Draft, pg.Published))
        return e;
      p.Pages.push_back(std::move(pg));
    }
    // Next() also returns false when reading breaks off, so this check is what separates the end
    // of the rows from a failure. Without it a cut-off list would be exported as if it were
    // complete.
    if (kel::Err e = rows->Error()) return e;
  }
  {
    // Built-in symbols are exported too, with their flag set; the import uses that flag to pass
    // over them.
    Result<store::Rows> rows = db_.Query(
        ctx,
        "SELECT s.public_id, s.name, s.category, s.built_in, s.draft::text, v.document::text"
        " FROM symbols s LEFT JOIN symbol_versions v"
        " ON v.symbol_id = s.id AND v.version = s.current_version ORDER BY s.id");
    if (!rows) return rows.err();
    while (rows->Next()) {
      ProjectSymbol s;
      if (kel::Err e = rows->Scan(s.PublicID, s.Name, s.Category, s.BuiltIn, s.Draft, s.Current))
        return e;
      p.Symbols.push_back(std::move(s));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  Result<std::vector<NavItem>> nav = Navigation(ctx);
  if (!nav) return nav.err();
  p.Navigation.clear();
  core::JsonWriter nw(p.Navigation);
  WriteJSON(nw, *nav);
  Result<std::vector<ProjectDataTable>> tables = exportDataTables(ctx, db_);
  if (!tables) return tables.err();
  p.DataTables = std::move(*tables);
  // Without machines both lists stay empty, and the audit entry below then counts 0 machines. Data
  // tables are exported either way, as they carry tag names and not ids.
  if (withMachines) {
    Result<std::vector<model::Line>> lines = store::ListLines(ctx, db_);
    if (!lines) return lines.err();
    p.Lines = std::move(*lines);
    Result<std::vector<store::MachineSummary>> list =
        store::ListMachines(ctx, db_, std::nullopt, false);
    if (!list) return list.err();
    // The list gives summaries only, so each machine is read in full by its id and goes through
    // exportable before it is put into the project.
    for (const store::MachineSummary& s : *list) {
      Result<model::Machine> m = store::GetMachine(ctx, db_, s.ID);
      if (!m) return m.err();
      p.Machines.push_back(exportable(*m));
    }
  }
  platform::zipstream::MemoryWriter zw;
  {
    Result<store::Rows> rows =
        db_.Query(ctx, "SELECT public_id, filename, mime, bytes FROM assets ORDER BY id");
    if (!rows) return rows.err();
    // The bytes go straight into the archive while p.Assets keeps only the description.
    // project.json can therefore be written only after this loop, when the list of assets is
    // complete.
    while (rows->Next()) {
      ProjectAsset as;
      store::Bytes bytes;
      if (kel::Err e = rows->Scan(as.PublicID, as.Filename, as.Mime, bytes)) return e;
      // The entry name comes from the public id, so as_b becomes assets/as_b. The import finds the
      // bytes again through this same File value.
      as.File = "assets/" + as.PublicID;
      if (kel::Err e = zw.Add(as.File, std::string(bytes.begin(), bytes.end()))) return e;
      p.Assets.push_back(std::move(as));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  if (kel::Err e = zw.Add("project.json", ProjectJSON(p))) return e;
  // The archive is finished before the audit call, so an export that cannot be packed leaves no
  // audit entry.
  Result<std::string> archive = zw.Finish();
  if (!archive) return archive.err();
  // A failing audit fails the whole export: out has not been set yet, so no archive is handed over
  // without its entry.
  if (kel::Err e = audit(ctx, db_, a, "export", "project", "",
                         {{"pages", std::to_string(p.Pages.size())},
                          {"symbols", std::to_string(p.Symbols.size())},
                          {"assets", std::to_string(p.Assets.size())},
                          {"machines", std::to_string(p.Machines.size())},
                          {"dataTables", std::to_string(p.DataTables.size())}},
                         clock_))
    return e;
  out = std::move(*archive);
  return {};
}

}  // namespace kel::pages
