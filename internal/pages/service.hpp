// The page service: the one object every designer request goes through to read and
// change pages, their drafts, edit locks, editing sessions and templates. Built once at
// start-up over the pool and the catalog; its only in-memory state is the open editing
// sessions (runs).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/pages/analyze.hpp"
#include "internal/pages/assets.hpp"  // pagepub
#include "internal/pages/document.hpp"
#include "internal/pages/issue.hpp"
#include "internal/pages/project_import.hpp"  // exchange
#include "internal/pages/publish_types.hpp"   // pagepub
#include "internal/pages/usages.hpp"          // exchange
#include "internal/store/audit.hpp"

namespace boost::json {
class object;
}
namespace kel::catalog {
class Catalog;
class Snapshot;
}  // namespace kel::catalog
namespace kel::core {
class JsonWriter;
}
namespace kel::store {
class Pool;
class Q;
class Tx;  // pagepub
}  // namespace kel::store

namespace kel::pages {

struct editRun;
class ServiceTestPeer;

// Who makes a change: the user and the designer tab (empty when the request named none).
struct Actor {
  int64_t ID = 0;
  std::string Username;
  std::string EditSession;
};

// Told about page changes. Called after the change committed, never under a lock of
// the service.
class Listener {
 public:
  virtual ~Listener() = default;
  // The published content of a page changed; version 0: taken off the runtime.
  virtual void PagePublished(std::string_view publicID, int64_t version) = 0;
  // The set of pages, or what one of them shows, changed.
  virtual void PagesChanged(const core::Context& ctx) = 0;
};

// A page as the designer's list shows it.
struct PageSummary {
  int64_t ID = 0;
  std::string PublicID, Name, Slug, Kind, Icon;
  std::optional<int64_t> PublishedVersion;
  std::optional<core::WallTime> PublishedAt;
  int64_t LastVersion = 0;
  core::WallTime DraftUpdatedAt{};
  std::string DraftUpdatedBy;
  int64_t DraftRev = 0;
  bool Unpublished = false;
  std::string LockedBy;
  std::optional<core::WallTime> LockExpires;
  std::vector<std::string> Symbols;
  std::vector<std::string> OutdatedSymbols;
  std::vector<std::string> Parameters;  // each parameter as raw JSON, as the draft holds it
  int64_t GrantCount = 0;
  std::string AllUsers;
};

// A summary with the draft; Draft empty is null in JSON (List leaves it out).
struct Page {
  PageSummary Summary;
  std::string Draft;  // raw JSON
};
// The summary's keys and "draft" in one object.
void WriteJSON(core::JsonWriter& w, const PageSummary& s);
void WriteJSON(core::JsonWriter& w, const Page& p);

struct CreateRequest {
  std::string Name{};
  std::string Slug{};
  std::string Kind{};
  std::string Icon{};
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t TemplateID = 0;
};

// Something that refers to a page: "navigation", "home_page" or "page".
struct Reference {
  std::string Kind;
  std::string Name;
};
void WriteJSON(core::JsonWriter& w, const Reference& r);

// A page template: built-in ones have the ids -1 to -5.
struct Template {
  int64_t ID = 0;
  std::string Name, Description, Kind;
  bool BuiltIn = false;
  std::string CreatedBy;
  std::optional<core::WallTime> CreatedAt;
  std::string Document;  // raw JSON; only from the internal lookup
};
void WriteJSON(core::JsonWriter& w, const Template& t);

// The symbol source of one analysis over the symbol tables, with a cache for its
// lifetime. Used by one task only.
class dbSymbols final : public SymbolSource {
 public:
  dbSymbols(const core::Context& ctx, store::Q& q) : ctx_(ctx), q_(q) {}
  Found Symbol(std::string_view publicID, int64_t version) override;

 private:
  core::Context ctx_;
  store::Q& q_;
  std::map<std::string, Found, std::less<>> cache_;
};

// The inputs of the page analysis, read by env for one call.
struct analysisEnv {
  std::shared_ptr<const catalog::Snapshot> snap;
  std::unique_ptr<dbSymbols> symbols;
  PageKindFunc pageKind;
  TableExistsFunc tableExists;
  URLAllowedFunc urlAllowed;
  bool symbol = false;
  LoggedFunc logged;
};

class Service {
 public:
  // A missing logger is the default one; the clock times editing sessions only (lock
  // expiry is the database's).
  Service(store::Pool& db, catalog::Catalog* cat, core::Logger log,
          const core::Clock& clock = core::RealClock());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Set once at start-up, before requests are served.
  void SetListener(Listener* l) { listener_ = l; }
  // Which outside addresses a page may link to or embed; set before requests are served.
  URLAllowedFunc URLAllowed;

  // --- Pages, listing and creation ---
  Result<std::vector<Page>> List(const core::Context& ctx);
  Result<Page> Get(const core::Context& ctx, int64_t id);
  Result<Page> Create(const core::Context& ctx, const Actor& a, const CreateRequest& req);

  // --- Edit locks, drafts and checking ---
  Result<core::WallTime> Lock(const core::Context& ctx, const Actor& a, int64_t id, bool takeover);
  kel::Err Unlock(const core::Context& ctx, const Actor& a, int64_t id);
  Result<int64_t> SaveDraft(const core::Context& ctx, const Actor& a, int64_t id, int64_t baseRev,
                            std::string_view doc);
  Result<std::vector<Issue>> Validate(const core::Context& ctx, int64_t id);
  Result<std::vector<Issue>> ValidateDocument(const core::Context& ctx, std::string_view doc);

  // --- Duplication, references and deletion ---
  Result<Page> Duplicate(const core::Context& ctx, const Actor& a, int64_t id,
                         std::string_view name, std::string_view slug);
  Result<std::vector<Reference>> References(const core::Context& ctx, int64_t id);
  kel::Err Delete(const core::Context& ctx, const Actor& a, int64_t id, bool force);

  // --- Templates ---
  Result<std::vector<Template>> Templates(const core::Context& ctx);
  Result<Template> SaveTemplate(const core::Context& ctx, const Actor& a, int64_t pageID,
                                std::string_view name, std::string_view description);
  kel::Err DeleteTemplate(const core::Context& ctx, const Actor& a, int64_t id);

  // The orderly stop: writes the summary of every open editing session ("server
  // stopped"). Run after the HTTP servers stopped, before the pool closes.
  void EndAllRuns(const core::Context& ctx);

  // ===== Publishing, navigation, grants, kiosk, symbols, assets (pagepub) =====
  // --- Publishing and versions ---
  // Publishes the draft as the next version. out gets the number and the issues (the
  // check's warnings and the reach warnings), and on a refusal the issues that refused it.
  kel::Err Publish(const core::Context& ctx, const Actor& a, int64_t id, std::string_view note,
                   PublishResult& out);
  // Publishes a copy of an earlier version as a new version, its symbol pins kept.
  kel::Err Rollback(const core::Context& ctx, const Actor& a, int64_t id, int64_t version,
                    PublishResult& out);
  // Takes the page off the runtime; a page that is not published is left alone.
  // changed (when given) says whether the page was published and is not any more.
  kel::Err Unpublish(const core::Context& ctx, const Actor& a, int64_t id, bool* changed = nullptr);
  // Newest first; an unknown page gives an empty list.
  Result<std::vector<Version>> Versions(const core::Context& ctx, int64_t id);
  Result<std::string> VersionDocument(const core::Context& ctx, int64_t id, int64_t version);
  // The draft as the runtime would show it once published (current symbol versions).
  Result<ResolvedDraft> ResolveDraft(const core::Context& ctx, std::string_view doc);

  // --- Menu, grants, kiosk rotation ---
  Result<std::vector<NavItem>> Navigation(const core::Context& ctx);
  kel::Err PutNavigation(const core::Context& ctx, const Actor& a,
                         const std::vector<NavItem>& items);
  Result<std::vector<Grant>> Grants(const core::Context& ctx, int64_t pageID);
  kel::Err PutGrants(const core::Context& ctx, const Actor& a, int64_t pageID,
                     const std::vector<Grant>& grants);
  Result<std::vector<RotationEntry>> KioskRotation(const core::Context& ctx, int64_t userID);
  kel::Err PutKioskRotation(const core::Context& ctx, const Actor& a, int64_t userID,
                            const std::vector<RotationEntry>& entries);

  // --- Symbol library ---
  Result<std::vector<Symbol>> ListSymbols(const core::Context& ctx);
  Result<Symbol> GetSymbol(const core::Context& ctx, int64_t id);
  Result<std::string> GetSymbolDoc(const core::Context& ctx, std::string_view publicID,
                                   int64_t version);
  Result<Symbol> CreateSymbol(const core::Context& ctx, const Actor& a, std::string_view doc);
  Result<int64_t> SaveSymbolDraft(const core::Context& ctx, const Actor& a, int64_t id,
                                  int64_t baseRev, std::string_view doc);
  kel::Err PublishSymbol(const core::Context& ctx, const Actor& a, int64_t id, PublishResult& out);
  Result<std::vector<Usage>> Usages(const core::Context& ctx, int64_t id);
  Result<std::vector<RepublishResult>> RepublishUsages(const core::Context& ctx, const Actor& a,
                                                       int64_t id);
  Result<Symbol> DuplicateSymbol(const core::Context& ctx, const Actor& a, int64_t id,
                                 std::string_view name);
  kel::Err DeleteSymbol(const core::Context& ctx, const Actor& a, int64_t id);

  // --- Assets ---
  Result<Asset> UploadAsset(const core::Context& ctx, const Actor& a, std::string_view filename,
                            std::string_view bytes);
  Result<std::vector<Asset>> ListAssets(const core::Context& ctx);
  // The stored type and bytes; NOT_FOUND "Image not found.".
  Result<std::pair<std::string, std::string>> AssetBytes(const core::Context& ctx,
                                                         std::string_view publicID);

 private:
  // The publishing step inside the caller's transaction, which has locked the page row.
  kel::Err publishDoc(const core::Context& ctx, store::Tx& tx, int64_t pageID,
                      std::string_view publicID, bool latestSymbols, const Actor& a,
                      std::string_view doc, std::string_view note, std::string_view action,
                      PublishResult& out);
  // After a commit: PagesChanged, then PagePublished.
  void afterPublish(const core::Context& ctx, std::string_view publicID, int64_t version);
  struct checkedSymbol {
    Document doc;
    std::vector<Issue> issues;
  };
  Result<checkedSymbol> checkSymbol(const core::Context& ctx, std::string_view doc,
                                    std::string_view expectedID);
  kel::Err republishOne(const core::Context& ctx, const Actor& a, const Usage& u,
                        RepublishResult& out);

 public:
  // ===== end pagepub =====

  // ===== Tag usages and find-and-replace (exchange) =====
  // Pages (by kind, then name), then every symbol, built-in ones too, that refer to the
  // tag path or machine name target.
  Result<std::vector<TagUsage>> TagUsages(const core::Context& ctx, std::string_view target);
  // Applies the renames page by page and symbol by symbol, each in its own transaction;
  // out holds the changed ones, also those finished before an error.
  kel::Err ReplaceTags(const core::Context& ctx, const Actor& a, ReplaceRequest req,
                       std::vector<ReplaceResult>& out);
  // The whole project as one zip archive into out (only on success), then the audit
  // entry "export" on "project".
  kel::Err Export(const core::Context& ctx, const Actor& a, bool withMachines,
                  std::string_view appVersion, std::string_view site, std::string& out);
  // What an import of the project would do, item by item; writes nothing.
  Result<std::vector<ImportItem>> ImportPreview(const core::Context& ctx, const Project& p);
  // Applies the project with the choices (a missing key takes the proposed one).
  Result<ImportResult> Import(const core::Context& ctx, const Actor& a, const Project& p,
                              const ProjectEntries& files, const ImportChoices& choices);

 private:
  kel::Err replaceInPage(const core::Context& ctx, const Actor& a, int64_t id,
                         const ReplaceRequest& req, ReplaceResult& out, std::string& publicID);
  kel::Err replaceInSymbol(const core::Context& ctx, const Actor& a, int64_t id,
                           const ReplaceRequest& req, ReplaceResult& out);

 public:
  // ===== end exchange =====

 private:
  friend class ServiceTestPeer;

  // A session taken out of runs and summarised in a caller's transaction. Call
  // Committed after the commit; otherwise the session goes back into runs when this
  // value goes (or, when another session was opened on the page meanwhile, its summary
  // is written on the pool), so no save is left unaudited.
  class endedRun {
   public:
    endedRun() = default;
    endedRun(Service* s, int64_t pageID, std::unique_ptr<editRun> r, std::string reason,
             core::Context ctx);
    endedRun(endedRun&& o) noexcept;
    endedRun& operator=(endedRun&& o) noexcept;
    ~endedRun();
    void Committed();

   private:
    Service* s_ = nullptr;
    int64_t pageID_ = 0;
    std::unique_ptr<editRun> run_;
    std::string reason_;
    core::Context ctx_;
  };

  // --- Editing sessions ---
  // Takes the page's session out of runs when there is one and test (when given)
  // accepts it.
  std::unique_ptr<editRun> takeRun(int64_t pageID, const std::function<bool(const editRun&)>& test);
  // Writes the summary of r (when worth one) through q, which may be the caller's
  // transaction, and keeps r for putting back (see endedRun). No session: nothing.
  Result<endedRun> summariseInTx(const core::Context& ctx, store::Q& q, int64_t pageID,
                                 std::unique_ptr<editRun> r, std::string_view reason);
  // Puts a session whose summary did not stay written back into runs; when the page has
  // another session by now, writes the old summary on the pool instead.
  void restoreRun(const core::Context& ctx, int64_t pageID, std::unique_ptr<editRun> r,
                  std::string_view reason);
  // Ends every session idle for more than 900 s.
  void endIdleRuns(const core::Context& ctx);
  // Summary on the pool, outside any transaction; a failure is logged and the session
  // goes back into runs so that the next ending retries it.
  void summariseOnPool(const core::Context& ctx, int64_t pageID, std::unique_ptr<editRun> r,
                       std::string_view reason);

  // --- Analysis inputs ---
  Result<analysisEnv> env(const core::Context& ctx, store::Q& q);

  // --- Templates ---
  Result<Template> templateByID(const core::Context& ctx, int64_t id);
  kel::Err fromTemplate(const core::Context& ctx, boost::json::object& doc, int64_t templateID,
                        std::string_view kind);

  // --- Page rows ---
  Result<std::vector<Page>> readPages(const core::Context& ctx, std::optional<int64_t> id);

  store::Pool& db_;
  catalog::Catalog* cat_;
  core::Logger log_;
  Listener* listener_ = nullptr;
  const core::Clock& clock_;

  std::mutex runMu_;
  std::map<int64_t, std::unique_ptr<editRun>> runs_;  // under runMu_, by page id
  uint64_t runSeq_ = 0;                               // under runMu_: identity of sessions
};

// A service over the pool and the catalog (which may be null: no catalog checks).
std::unique_ptr<Service> NewService(store::Pool& db, catalog::Catalog* cat, core::Logger log,
                                    const core::Clock& clock = core::RealClock());

// --- Functions the page operations share ---

// The URL slug made from a page name.
std::string Slugify(std::string_view name);
// prefix + "_" + 10 characters of the 56-character id alphabet.
std::string NewPublicID(std::string_view prefix);
// Equal when both decode and encode again (sorted keys, numbers as doubles) to the same
// bytes; invalid JSON is never equal.
bool jsonEqual(std::string_view a, std::string_view b);
// Depth-first pre-order: a component before its children, a subtree before the next
// sibling. Null entries are skipped.
void walkComponents(const std::vector<std::optional<Component>>& comps,
                    const std::function<void(const Component&)>& visit);
// One audit entry of the actor (the tab id is not recorded).
kel::Err audit(const core::Context& ctx, store::Q& q, const Actor& a, std::string_view action,
               std::string_view entity, std::string_view entityID, store::AuditDetails details,
               const core::Clock& clock = core::RealClock());
// NAME_TAKEN on "slug" for a unique violation of pages_slug or pages_slug_key; any other
// error unchanged.
kel::Err slugConflict(kel::Err err);

// The edit lock as the database sees it now: the holder's id and tab only while the
// lock lasts (else 0 and empty), and the name of edit_lock_user.
struct lockState {
  int64_t userID = 0;
  std::string username;
  std::string session;
};
Result<lockState> lockStateSession(const core::Context& ctx, store::Q& q, int64_t pageID);
// The LOCK_HELD refusal when the lock is held against the actor, else no error.
kel::Err lockHeldAgainst(const lockState& st, const Actor& a);

// Public id -> current_version of every symbol; read without the caller's cancellation,
// and a failure gives an empty map.
std::map<std::string, int64_t> symbolVersions(const core::Context& ctx, store::Q& q);

inline constexpr size_t kMaxDraftBytes = 5u << 20;

}  // namespace kel::pages
