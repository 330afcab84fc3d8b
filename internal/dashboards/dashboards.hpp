// The library of report dashboards: folders, dashboards (tabs of widgets on a 12-column
// grid, kept as one JSON document), their last versions, favourites and saved copies.
// Every store function takes the caller's Q and never begins a transaction or audits.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/store/db.hpp"

namespace kel::dashboards {

// The asking user: ID selects favourites, Username and Role decide visibility.
struct DashboardUser {
  int64_t ID = 0;
  std::string Username{};
  std::string Role{};
};

struct Widget {
  std::string ID{};
  std::string Kind{};
  int64_t X = 0, Y = 0, W = 0, H = 0;
  std::string Title{};
  std::string Props{};  // raw JSON as received; empty = absent
};

struct Tab {
  std::string ID{};
  std::string Name{};
  std::vector<Widget> Widgets{};
};

struct Filter {
  std::string ID{};
  std::string Name{};
  int64_t TableID = 0;
  std::string Column{};
  std::string Op{};
  std::string Value{};
  bool SameColumn = false;
};

struct Page {
  std::string Orientation{}, Title{}, Subtitle{}, Color{}, Footer{};
  // Absent is not false.
  std::optional<bool> Frame{}, ExcelPictures{}, ExcelValues{};
};

struct Share {
  std::vector<std::string> Roles{};
  std::vector<std::string> Users{};
};

struct Definition {
  std::vector<Tab> Tabs{};
  std::string Time{};
  int64_t Refresh = 0;
  std::string Company{};
  std::string Logo{};
  std::optional<dashboards::Page> Page{};
  std::optional<dashboards::Share> Share{};
  std::vector<Filter> Filters{};

  // (path, message) of the first failing check; both empty when valid.
  std::pair<std::string, std::string> Validate() const;
  bool Visible(const DashboardUser& u) const;
  // The data tables the filters and widgets name.
  std::set<int64_t> Tables() const;
};

struct Summary {
  int64_t ID = 0;
  std::optional<int64_t> FolderID{};
  std::string Name{};
  int64_t Version = 0;
  core::WallTime UpdatedAt{};
  std::string UpdatedBy{};
  bool Favourite = false;
  // Who it is shared with, for those who may change it; left out for everyone else.
  std::optional<dashboards::Share> Share{};
};

struct Dashboard : Summary {
  dashboards::Definition Definition;
};

struct Folder {
  int64_t ID = 0;
  std::optional<int64_t> ParentID{};
  std::string Name{};
};

struct Version {
  int64_t Number = 0;
  core::WallTime SavedAt{};
  std::string SavedBy{};
};

struct Document {
  int64_t ID = 0;
  int64_t DashboardID = 0;
  std::string Title{};
  core::WallTime From{}, To{};
  std::string Values{};  // raw JSON object; empty = left out
  core::WallTime CreatedAt{};
  std::string CreatedBy{};
};

// The widget kinds and filter operators, built once.
const std::set<std::string, std::less<>>& WidgetKinds();
const std::set<std::string, std::less<>>& FilterOps();

// Visibility of a share: admin and supervisor see all; roles exactly; user names by
// simple case folding.
bool VisibleShare(const std::optional<Share>& s, const DashboardUser& u);

// JSON in and out. A key of the wrong type is an error naming its path; unknown keys
// are ignored; each widget's props keep their bytes as they stand in text.
Result<Definition> ParseDefinition(std::string_view text);
Result<Share> ParseShare(std::string_view text);
void WriteJSON(core::JsonWriter& w, const Definition& d);
void WriteJSON(core::JsonWriter& w, const Share& s);
void WriteJSON(core::JsonWriter& w, const Summary& s);
void WriteJSON(core::JsonWriter& w, const Dashboard& d);
void WriteJSON(core::JsonWriter& w, const Folder& f);
void WriteJSON(core::JsonWriter& w, const Version& v);
void WriteJSON(core::JsonWriter& w, const Document& d);
std::string ToJSON(const Definition& d);

// The refusal of a name already used in the same place.
kel::Err DuplicateName(std::string field);

struct LibraryList {
  std::vector<Folder> Folders{};
  std::vector<Summary> Dashboards{};
};

Result<LibraryList> Library(const core::Context& ctx, store::Q& q, const DashboardUser& u);
// Not found for a missing dashboard and for one hidden from u.
Result<Dashboard> Get(const core::Context& ctx, store::Q& q, int64_t id, const DashboardUser& u);
Result<int64_t> Create(const core::Context& ctx, store::Q& q, std::optional<int64_t> folderID,
                       std::string_view name, std::string_view user, Definition def);
// The new version; VERSION_CONFLICT when version is not the stored one.
Result<int64_t> Save(const core::Context& ctx, store::Q& q, int64_t id, int64_t version,
                     std::optional<int64_t> folderID, std::string_view name, const Definition& def,
                     std::string_view user);
Result<std::vector<Version>> Versions(const core::Context& ctx, store::Q& q, int64_t id);
Result<Definition> VersionDefinition(const core::Context& ctx, store::Q& q, int64_t id,
                                     int64_t version);
kel::Err Delete(const core::Context& ctx, store::Q& q, int64_t id);
kel::Err SetFavourite(const core::Context& ctx, store::Q& q, int64_t userID, int64_t id, bool on);
// id 0 makes a new folder. A parent that is the folder or lies below it is refused.
Result<int64_t> SaveFolder(const core::Context& ctx, store::Q& q, int64_t id,
                           std::optional<int64_t> parentID, std::string_view name);
kel::Err DeleteFolder(const core::Context& ctx, store::Q& q, int64_t id);
Result<Document> SaveDocument(const core::Context& ctx, store::Q& q, Document doc);
// The newest 200, without values.
Result<std::vector<Document>> Documents(const core::Context& ctx, store::Q& q, int64_t id);
// Not found also when u may not see the document's dashboard.
Result<Document> GetDocument(const core::Context& ctx, store::Q& q, int64_t id,
                             const DashboardUser& u);

}  // namespace kel::dashboards
