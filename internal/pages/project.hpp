// The content of a project file (project.json) and its reader: pages, symbols, the menu,
// assets, data tables and, on request, lines and machines, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/model/datatable.hpp"
#include "internal/model/model.hpp"
#include "internal/pages/project_archive.hpp"

namespace kel::core {
class JsonWriter;
}
namespace kel::store {
class Q;
}

namespace kel::pages {

// A tag named by its machine. JSON: machine, tag.
struct ProjectTagRef {
  std::string Machine;
  std::string Tag;
  // machine + "/" + tag
  std::string String() const { return Machine + "/" + Tag; }
  bool operator==(const ProjectTagRef&) const = default;
};

// JSON: machine, tag, columnName, intervalMs (left out when 0).
struct ProjectColumn {
  ProjectTagRef Ref;
  std::string ColumnName;
  int64_t IntervalMs = 0;
  bool operator==(const ProjectColumn&) const = default;
};

// JSON: name, description, logMode, intervalMs, retentionDays, rollupRetentionDays,
// enabled, options (without tag ids), fastTag, triggerTag, interlockTag (each left out
// when none), columns.
struct ProjectDataTable {
  std::string Name, Description, LogMode;
  int64_t IntervalMs = 0;
  int64_t RetentionDays = 0;
  int64_t RollupRetentionDays = 0;
  bool Enabled = false;
  model::LogOptions Options;
  std::optional<ProjectTagRef> FastTag, TriggerTag, InterlockTag;
  std::vector<ProjectColumn> Columns;
  bool operator==(const ProjectDataTable&) const = default;
};

// JSON: publicId, name, slug, kind, icon, draft, published (left out when never
// published). Documents are JSON texts, embedded as values.
struct ProjectPage {
  std::string PublicID, Name, Slug, Kind, Icon;
  std::string Draft;
  std::optional<std::string> Published;
};

// JSON: publicId, name, category, builtIn, draft, current (left out when none).
struct ProjectSymbol {
  std::string PublicID, Name, Category;
  bool BuiltIn = false;
  std::string Draft;
  std::optional<std::string> Current;
};

// JSON: publicId, filename, mime, file.
struct ProjectAsset {
  std::string PublicID, Filename, Mime, File;
};

// The whole of project.json, keys in this order: format, exportedAt, appVersion, site,
// pages, symbols, navigation, assets (always lists), machines, lines, dataTables (left
// out when empty).
struct Project {
  int64_t Format = 0;
  std::string ExportedAt;  // RFC 3339 in the exporting server's zone
  std::string AppVersion, Site;
  std::vector<ProjectPage> Pages;
  std::vector<ProjectSymbol> Symbols;
  std::string Navigation = "[]";  // the menu tree as JSON text
  std::vector<ProjectAsset> Assets;
  std::vector<model::Machine> Machines;
  std::vector<model::Line> Lines;
  std::vector<ProjectDataTable> DataTables;
};

// project.json: two-space indentation, documents embedded, <, > and & escaped, one
// trailing newline.
std::string ProjectJSON(const Project& p);

// One line of an import preview. JSON: key, kind, name, status, choice, detail (left
// out when empty).
struct ImportItem {
  std::string Key, Kind, Name, Status, Choice, Detail;
};
void WriteJSON(core::JsonWriter& w, const ImportItem& it);

// A project archive read and checked: the decoded project.json and every entry.
struct ReadResult {
  Project project;
  ProjectEntries entries;
};
// The archive's refusals (ReadProjectArchive), then VALIDATION_FAILED "project.json is
// not valid." and, for a format other than 1, "This project was exported by a newer
// Kelvanor (format %d). Update this installation first.".
Result<ReadResult> ReadProject(std::string_view bytes, const core::Logger& log = {});

// Every data table of this server with its tags named, not numbered.
Result<std::vector<ProjectDataTable>> exportDataTables(const core::Context& ctx, store::Q& q);

// Compact JSON text indented by two spaces per level, with <, > and & escaped inside
// strings; the input must be valid JSON.
std::string indentJSON(std::string_view compact);

}  // namespace kel::pages
