// Project import: the preview that compares a project file with this server, and the
// import that applies it with the user's choices.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/pages/project.hpp"
#include "internal/pages/publish_types.hpp"

namespace boost::json {
class value;
}
namespace kel::core {
class JsonWriter;
}
namespace kel::store {
class Q;
}

namespace kel::pages {

// Item key to choice: "create", "skip", "overwrite" or "rename".
using ImportChoices = std::map<std::string, std::string, std::less<>>;

// JSON: created, updated, skipped, published, warnings (never null). TableIDs are the
// data tables created, for the caller to hand to the logger; not sent.
struct ImportResult {
  int64_t Created = 0;
  int64_t Updated = 0;
  int64_t Skipped = 0;
  int64_t Published = 0;
  std::vector<std::string> Warnings;
  std::vector<int64_t> TableIDs;
};
void WriteJSON(core::JsonWriter& w, const ImportResult& r);

// Old public id to new, for documents and the menu.
using IDRenames = std::map<std::string, std::string, std::less<>>;

// Every JSON string of doc (keys included) equal to an old id, and every string that
// starts with an old id followed by "@", gets the new id; the text is not decoded.
std::string rewriteIDs(std::string_view doc, const IDRenames& renames);
// The document with the given top-level keys set, compact with sorted keys; a document
// that is no JSON object comes back unchanged.
std::string setField(std::string_view doc,
                     const std::map<std::string, boost::json::value, std::less<>>& fields);
// A copy of the tree with each renamed pageId replaced, children included.
std::vector<NavItem> rewriteNav(const std::vector<NavItem>& items, const IDRenames& renames);
// The menu of a project file; an entry of the wrong shape is an error.
Result<std::vector<NavItem>> decodeNavigation(std::string_view text);
// slug-N for the first N in 2..999 that no page uses (the last 63 characters when
// longer), else the slug of a new public id.
std::string uniqueSlug(const core::Context& ctx, store::Q& q, std::string_view slug);

}  // namespace kel::pages
