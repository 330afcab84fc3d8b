// The access view: what every signed-in person who is not an administrator may see and
// operate on the operator side, derived from the published pages alone. Built from the
// database in one pass (Reload), held as an immutable view and swapped whole; the
// checks read only the view in force and never lock or touch the database, except the
// draft index of an administrator's preview, which is analysed on demand and cached.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/pages/analyze.hpp"
#include "internal/pages/publish_types.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::catalog {
class Catalog;
class Snapshot;
}  // namespace kel::catalog
namespace kel::store {
class Pool;
}
namespace kel::pages {
class Service;
}

namespace kel::access {

using writesvc::Level;
using User = writesvc::User;
using TagSet = std::unordered_set<int64_t>;

// One published page of any kind ("page", "popup", "header", "sidebar").
struct Page {
  int64_t ID = 0;
  std::string PublicID, Name, Slug, Kind, Icon;
  int64_t Version = 0;
  std::string Document;  // the published version's JSON
  // Null when the document cannot be parsed. Without its Index and Issues (the draft
  // index and the editor use them, the view does not).
  std::shared_ptr<const pages::Analysis> analysis;
  std::unordered_map<int64_t, Level> grants;  // user id -> level; 0: all users
  std::vector<std::string> parentIDs;         // pages that embed this one or open it
  std::vector<const Page*> parents;           // the same pages, in the same view
  std::set<std::string> assets;
};

// One immutable snapshot of everything the checks need.
struct view {
  std::unordered_map<std::string, Page> pages;  // by public id; nodes stay put
  std::unordered_map<std::string, const Page*> bySlug;
  std::unordered_map<std::string, writesvc::AllowedWrite> writes;  // writeKey
  std::vector<writesvc::AllowedWrite> momenta;
  std::vector<pages::NavItem> nav;
  std::unordered_map<int64_t, int64_t> homeByID;
  std::unordered_map<int64_t, std::vector<int64_t>> linesBy;

  // Indexes from what a page shows to the pages that show it, so that a check asks
  // the level only of the pages that matter.
  std::unordered_map<int64_t, std::vector<const Page*>> byHistoryTag;
  std::unordered_map<std::string, std::vector<const Page*>> byHistoryName;  // lower case
  std::unordered_map<int64_t, std::vector<const Page*>> byMachine;
  std::unordered_map<int64_t, std::vector<const Page*>> byTag;  // TagMap ids
  std::unordered_map<int64_t, std::vector<const Page*>> byTagMachine;
  std::unordered_map<int64_t, std::vector<const Page*>> byTable;
  std::unordered_map<int64_t, std::vector<const Page*>> byRecordTable;
  std::unordered_map<std::string, std::vector<const Page*>> byAsset;
  std::unordered_map<std::string, std::vector<const Page*>> bySymbol;  // "id@version"
  std::vector<const Page*> withAnalysis;
};

// The allowed-write key: public id, NUL, component id, NUL, action id.
std::string writeKey(std::string_view pageID, std::string_view componentID,
                     std::string_view actionID);

// The level of u on p within v: 2 for an administrator; otherwise the larger of the
// page's all-users grant and u's own grant, raised by the pages that embed it or open it as a
// popup up to four steps above, a viewer capped at 1. Header and sidebar pages are
// visible to every signed-in user (at least 1) but reach 2 only through a grant, so a
// header control cannot write for an account that was never granted "operate".
Level userLevel(const view& v, const Page& p, const User& u);
// The published pages u may see (level above 0, or every page for an administrator).
std::vector<const Page*> visible(const view& v, const User& u);

// One entry of the operator menu. JSON keys in order: kind, label, icon, pageId,
// slug, params, level, children (the last five left out when empty).
struct NavEntry {
  std::string kind, label, icon, pageId, slug;
  boost::json::object params;
  std::string level;
  std::vector<NavEntry> children;
};
struct Navigation {
  std::vector<NavEntry> items;
  std::optional<NavEntry> home;
};
void WriteJSON(core::JsonWriter& w, const NavEntry& e);
// {"items": [...], "home": entry or null}
void WriteJSON(core::JsonWriter& w, const Navigation& n);

struct SearchTag {
  std::string path, description, unit;
};
// JSON keys: pageId, slug, name, icon, machine, params, tags (icon, machine and params
// left out when empty; tags always an array).
struct SearchEntry {
  std::string pageId, slug, name, icon, machine;
  std::map<std::string, std::string> params;
  std::vector<SearchTag> tags;
};
void WriteJSON(core::JsonWriter& w, const std::vector<SearchEntry>& list);

// Menu tidying: no leading or doubled divider, no heading before a divider, a heading
// or the end, no trailing divider or heading.
std::vector<NavEntry> sections(std::vector<NavEntry> in);
// By path in byte order, duplicates dropped.
std::vector<SearchTag> sortTags(std::vector<SearchTag> tags);
// The name of the first parameter of type "machine" in a page document; empty when
// none or the document does not decode.
std::string machineParam(std::string_view document);

class Service final : public writesvc::Access, public writesvc::DraftErrors {
 public:
  // db, cat and pages must outlive the service; a missing logger is the default one.
  // The view is empty until the first Reload.
  Service(store::Pool& db, catalog::Catalog& cat, pages::Service* pages, core::Logger log);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Rebuilds the view; on a failure the view in force, its generation and the draft
  // cache stay as they were.
  kel::Err Reload(const core::Context& ctx);

  // --- The write gate's interface ---
  // A published write is the view's own entry, held by the calling thread's hold on the
  // view (no count shared between threads is touched); a draft's, the draft index's.
  Result<std::shared_ptr<const writesvc::AllowedWrite>> AllowedWrite(const core::Context& ctx,
                                                                     std::string_view pageID,
                                                                     std::string_view componentID,
                                                                     std::string_view actionID,
                                                                     bool draft) override;
  // 0 for a page that is not published (also for an administrator); never an error.
  Result<writesvc::Level> Level(const core::Context& ctx, const User& u,
                                std::string_view pageID) override;
  Result<std::vector<writesvc::AllowedWrite>> MomentaryActions(const core::Context& ctx) override;
  Result<std::vector<writesvc::AllowedWrite>> WriteActions(const core::Context& ctx) override;
  std::string DraftError(const core::Context& ctx, std::string_view pageID,
                         std::string_view componentID) override;

  // --- Operator checks ---
  struct Found {
    std::shared_ptr<const view> v;  // keeps page alive
    const Page* page = nullptr;
    writesvc::Level level = 0;
  };
  // NOT_FOUND "This page does not exist or is not published.", FORBIDDEN "You do not
  // have access to this page.".
  Result<Found> PageBySlug(const User& u, std::string_view slug) const;
  // Null for an administrator (every tag); shared, callers only read it.
  std::shared_ptr<const TagSet> AllowedTags(const User& u);
  bool AssetAllowed(const User& u, std::string_view assetID) const;
  bool MachineAllowed(const User& u, int64_t machineID) const;
  bool HistoryAllowed(const User& u, int64_t tagID) const;
  bool TableAllowed(const User& u, int64_t tableID) const;
  bool RecordTableAllowed(const User& u, int64_t tableID) const;
  bool SymbolAllowed(const User& u, std::string_view symbolID, int64_t version) const;
  writesvc::Level AlarmLevel(const User& u, int64_t tagID, int64_t machineID) const;

  // --- The operator menu and the search index (search.cpp) ---
  access::Navigation Navigation(const User& u) const;
  std::vector<SearchEntry> SearchIndex(const User& u) const;

  // The view in force (never null).
  std::shared_ptr<const view> current() const { return cur_.load(); }
  int64_t generation() const { return gen_.load(); }

 private:
  // The view in force as the calling thread last saw it, refreshed when token_ moved.
  // Valid until this thread's next call of viewNow(); the checks call it once each.
  const view& viewNow() const;
  // The same for the catalog's snapshot (never null).
  const catalog::Snapshot& snapshotNow() const;
  struct threadCopy;
  static threadCopy& mine();
  struct userTags {
    int64_t gen = 0;
    std::shared_ptr<const TagSet> tags;
  };
  using userTagMap = std::unordered_map<int64_t, std::shared_ptr<const userTags>>;
  struct draftIndex {
    int64_t rev = 0;
    std::shared_ptr<const catalog::Snapshot> snap;
    std::unordered_map<std::string, writesvc::AllowedWrite> writes;
    std::unordered_map<std::string, std::string> errors;  // component id -> message
  };

  Result<std::shared_ptr<const draftIndex>> draft(const core::Context& ctx,
                                                  std::string_view pageID);
  std::shared_ptr<const TagSet> buildTags(const view& v, const User& u) const;

  store::Pool& db_;
  catalog::Catalog& cat_;
  pages::Service* pages_;
  core::Logger log_;

  std::atomic<std::shared_ptr<const view>> cur_;
  // Moves, to a value unique across all services, after every store to cur_ (and
  // userTag_): a thread whose copy carries the same token skips the shared pointer,
  // whose load locks and bounces a count between threads.
  std::atomic<uint64_t> token_;
  std::mutex reload_;
  // Frees the view the last Reload replaced; joined by the next Reload and on destruction.
  std::thread retire_;
  std::atomic<int64_t> gen_{0};
  // Copy on write: a reader loads the map once; an insert swaps in a copy.
  std::atomic<std::shared_ptr<const userTagMap>> userTag_;
  std::atomic<uint64_t> tagToken_;

  std::mutex draftMu_;
  std::unordered_map<std::string, std::shared_ptr<const draftIndex>> drafts_;
};

}  // namespace kel::access
