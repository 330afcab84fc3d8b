// The page designer's routes under /admin: pages (drafts under the revision protocol,
// edit locks, checks, publishing, versions, duplicates, deletion, grants), the symbol
// library, the operators' menu and its preview, page templates and uploaded assets.
// Each route is a thin adapter over one operation of the page service; the area adds
// the If-Match protocol, the raw reading of documents, the change notices and the
// per-user upload window.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/core/clock.hpp"

namespace kel::pages {
class Service;
struct Actor;
}  // namespace kel::pages
namespace kel::access {
class Service;
}
namespace kel::store {
class Pool;
}

namespace kel::api {

class RouteSet;

// Raw page and symbol documents: 5 MiB.
inline constexpr int64_t kRawDocumentLimit = 5242880;
// An upload body: four thirds of 25 MiB without the fraction, plus 4096 for the rest.
inline constexpr int64_t kAssetUploadBodyLimit = 34956629;

// At most 10 accepted uploads per user in any 60 s; refused attempts are not counted.
class UploadLimiter {
 public:
  explicit UploadLimiter(const core::Clock& clock) : clock_(clock) {}
  bool allow(int64_t userID);

 private:
  const core::Clock& clock_;
  std::mutex mu_;
  std::map<int64_t, std::deque<core::SteadyTime>> starts_;  // under mu_
};

// Borrowed: the application keeps each alive while the server runs.
struct DesignerDeps {
  pages::Service* pages = nullptr;
  access::Service* view = nullptr;  // the menu preview
  store::Pool* db = nullptr;
  // The notifier's change digest; gets the whole line. None: no notices.
  std::function<void(std::string_view line)> changeNotice;
};

class Designer {
 public:
  Designer(Server& srv, DesignerDeps deps);
  Designer(const Designer&) = delete;
  Designer& operator=(const Designer&) = delete;

  void Register(RouteSet& s);

  // text + " by " + the signed-in user's name ("someone" without one).
  void change(const Request& r, std::string_view text);
  // "Page " + the quoted name (or "#" + id when the page cannot be read) + " " + what.
  void pageChange(const Request& r, int64_t id, std::string_view what);

  // Pages.
  void listPages(Response& w, Request& r);
  void createPage(Response& w, Request& r);
  void getPage(Response& w, Request& r);
  void putDraft(Response& w, Request& r);
  void lockPage(Response& w, Request& r) { lock(w, r, false); }
  void takeoverPage(Response& w, Request& r) { lock(w, r, true); }
  void unlockPage(Response& w, Request& r);
  void validatePage(Response& w, Request& r);
  void publishPage(Response& w, Request& r);
  void unpublishPage(Response& w, Request& r);
  void rollbackPage(Response& w, Request& r);
  void pageVersions(Response& w, Request& r);
  void pageVersion(Response& w, Request& r);
  void duplicatePage(Response& w, Request& r);
  void pageReferences(Response& w, Request& r);
  void deletePage(Response& w, Request& r);
  void getGrants(Response& w, Request& r);
  void putGrants(Response& w, Request& r);

  // Symbols.
  void listSymbols(Response& w, Request& r);
  void createSymbol(Response& w, Request& r);
  void getSymbol(Response& w, Request& r);
  void putSymbolDraft(Response& w, Request& r);
  void publishSymbol(Response& w, Request& r);
  void symbolUsages(Response& w, Request& r);
  void republishUsages(Response& w, Request& r);
  void duplicateSymbol(Response& w, Request& r);
  void deleteSymbol(Response& w, Request& r);

  // The menu.
  void getNavigation(Response& w, Request& r);
  void putNavigation(Response& w, Request& r);
  void previewNavigation(Response& w, Request& r);

  // Templates and assets.
  void listTemplates(Response& w, Request& r);
  void createTemplate(Response& w, Request& r);
  void deleteTemplate(Response& w, Request& r);
  void listAssets(Response& w, Request& r);
  void uploadAsset(Response& w, Request& r);
  void deleteAsset(Response& w, Request& r);

 private:
  void lock(Response& w, Request& r, bool takeover);
  void writeGrants(Response& w, Request& r, int64_t id);
  void writeMenu(Response& w, Request& r);

  Server& srv_;
  DesignerDeps d_;
  UploadLimiter uploads_;
};

// --- Routines shared by the page and symbol routes ---

// The acting user of the page service: the signed-in user and the X-Edit-Session tab.
pages::Actor pageActor(const Request& r);
// If-Match as a draft revision: W/ dropped, quotes trimmed at both ends; 428 when empty
// or missing, 400 when not a decimal. None when it has answered.
std::optional<int64_t> ifMatch(Response& w, const Request& r);
// The body as raw JSON bytes, at most limit bytes (413), well-formed (400); none when
// it has answered.
std::optional<std::string> readRaw(Response& w, const Request& r, int64_t limit);
// Whether an optional body was sent: an announced length above zero, or a chunked
// body that is not empty.
bool hasBody(const Request& r);

}  // namespace kel::api
