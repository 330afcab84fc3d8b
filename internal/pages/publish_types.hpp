// Records of publishing, the symbol library, the menu, page grants and kiosk rotations,
// as the page service hands them to the administration API, with their JSON forms.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/pages/issue.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::pages {

// --- Publishing and versions ---

// What a publication or a rollback answers. JSON: version, issues.
struct PublishResult {
  int64_t Version = 0;
  std::vector<Issue> Issues;
};
void WriteJSON(core::JsonWriter& w, const PublishResult& r);

// One stored version of a page. JSON: version, publishedAt, publishedBy, note, current.
struct Version {
  int64_t Number = 0;
  core::WallTime PublishedAt{};
  std::string PublishedBy;
  std::string Note;
  bool Current = false;
};
void WriteJSON(core::JsonWriter& w, const Version& v);

// A draft resolved for the designer's preview.
struct ResolvedDraft {
  std::map<std::string, int64_t> TagMap;          // tag path -> tag id
  std::map<std::string, std::string> SymbolDocs;  // "sym_x@3" -> document text
  std::set<int64_t> Machines;
};

// --- Symbol library ---

// JSON: id, publicId, name, category, builtIn, currentVersion (or null), draftRev,
// updatedAt, draft and published (raw JSON, left out when empty).
struct Symbol {
  int64_t ID = 0;
  std::string PublicID;
  std::string Name;
  std::string Category;
  bool BuiltIn = false;
  std::optional<int64_t> CurrentVersion;
  int64_t DraftRev = 0;
  core::WallTime UpdatedAt{};
  std::string Draft;
  std::string Published;
};
void WriteJSON(core::JsonWriter& w, const Symbol& s);

// One page that uses a symbol. JSON: pageId, publicId, name, publishedWith, outdated,
// instances, unpublishedChanges.
struct Usage {
  int64_t PageID = 0;
  std::string PublicID;
  std::string Name;
  int64_t PublishedWith = 0;  // the lowest version a published instance pins
  bool Outdated = false;
  int64_t Instances = 0;
  bool HasDraftChange = false;
};
void WriteJSON(core::JsonWriter& w, const Usage& u);

// JSON: pageId, name, ok, version (left out when 0), issues (left out when empty).
struct RepublishResult {
  int64_t PageID = 0;
  std::string Name;
  bool OK = false;
  int64_t Version = 0;
  std::vector<Issue> Issues;
};
void WriteJSON(core::JsonWriter& w, const RepublishResult& r);

// --- Menu, grants and kiosk rotation ---

// One menu entry. JSON: kind, label, icon, pageId, view, params, children and lines,
// the last five left out when empty.
struct NavItem {
  std::string Kind;  // folder, page, view, heading, divider
  std::string Label;
  std::string Icon;
  std::string PageID;  // public id, for "page"
  std::string View;    // built-in screen key, for "view"
  boost::json::object Params;
  std::vector<NavItem> Children;
  std::vector<int64_t> Lines;
};
void WriteJSON(core::JsonWriter& w, const NavItem& n);
void WriteJSON(core::JsonWriter& w, const std::vector<NavItem>& items);

// A built-in runtime screen that a "view" entry may name.
struct NavView {
  std::string_view Key;
  std::string_view Label;
  std::string_view Icon;
  bool Supervisor = false;  // only for supervisors and administrators
};
// The fixed table, in its order.
std::span<const NavView> NavViews();
// The entry of key; null when there is none.
const NavView* FindNavView(std::string_view key);

// JSON: userId (null: all users), username (left out when empty), level.
struct Grant {
  std::optional<int64_t> UserID;
  std::string Username;
  std::string Level;  // view or operate
};
void WriteJSON(core::JsonWriter& w, const Grant& g);

// JSON: pageId, seconds, slug (left out when empty).
struct RotationEntry {
  std::string PageID;
  int64_t Seconds = 0;
  std::string Slug;
};
void WriteJSON(core::JsonWriter& w, const RotationEntry& e);

}  // namespace kel::pages
