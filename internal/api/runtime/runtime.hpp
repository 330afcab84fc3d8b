// The operator runtime's routes under /app (footer figures, menu, search, published
// pages with their tag maps and write limits, symbol versions, machine tag maps,
// images, trend notes) and the designer's preview of a draft, which answers like a
// runtime page. Every question of what the caller may see goes to the access view; the
// handlers keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::pages {
class Service;
}
namespace kel::access {
class Service;
}
namespace kel::annotations {
struct Actor;
}
namespace kel::catalog {
class Catalog;
}
namespace kel::store {
class Pool;
}

namespace kel::api {

class RouteSet;

// The report dashboards as the image check needs them: whether the caller may open a
// dashboard. A dashboard that does not exist or that the caller may not see is false;
// other failures are errors. Called on request threads.
class DashboardAccess {
 public:
  virtual ~DashboardAccess() = default;
  virtual Result<bool> Visible(const core::Context& ctx, int64_t dashboardID, int64_t userID,
                               std::string_view username, std::string_view role) = 0;
};

// Borrowed: the application keeps each alive while the server runs.
struct RuntimeDeps {
  pages::Service* pages = nullptr;
  access::Service* view = nullptr;
  catalog::Catalog* cat = nullptr;
  store::Pool* db = nullptr;
  // Connected live-channel clients; none: 0.
  std::function<size_t()> clients;
  // None: images only on report dashboards are refused.
  DashboardAccess* dashboards = nullptr;
};

class Runtime {
 public:
  Runtime(Server& srv, RuntimeDeps deps);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // appStatus, appNavigation, appSearch, appPage, appSymbol, appTagMap, asset,
  // adminPreviewPage, listAnnotations, createAnnotation, deleteAnnotation.
  void Register(RouteSet& s);

  void appStatus(Response& w, Request& r);
  void appNavigation(Response& w, Request& r);
  void appSearch(Response& w, Request& r);
  void appPage(Response& w, Request& r);
  void adminPreviewPage(Response& w, Request& r);
  void appSymbol(Response& w, Request& r);
  void appTagMap(Response& w, Request& r);
  void asset(Response& w, Request& r);

  // Trend notes.
  void listAnnotations(Response& w, Request& r);
  void createAnnotation(Response& w, Request& r);
  void deleteAnnotation(Response& w, Request& r);

  // Allowed (true), refused (false) or an error; in order: administrators, the header
  // logo, the pages the caller sees, then the report dashboards the caller may open.
  Result<bool> assetAllowed(const Request& r, std::string_view publicID);

 private:
  // The caller as the trend notes see them.
  annotations::Actor noteActor(const Request& r) const;
  Server& srv_;
  RuntimeDeps d_;
};

}  // namespace kel::api
