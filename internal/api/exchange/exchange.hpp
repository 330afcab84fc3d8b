// The administrators' tag-reference routes (where a tag is used, find and replace), the
// tag list of the pickers (also read-only under /ext), the designer's tag tree, and the
// page rewrite that follows a machine's renames.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"
#include "internal/pages/tagrefs.hpp"

namespace kel::catalog {
class Catalog;
}
namespace kel::pages {
class Service;
struct Actor;
}  // namespace kel::pages
namespace kel::store {
class Q;
}

namespace kel::api {

class RouteSet;

// The project import body: a 64 MiB archive in Base64 inside JSON.
inline constexpr int64_t kProjectImportBodyLimit = 100'663'296;

// Everything the routes borrow; each must outlive them.
struct ExchangeDeps {
  store::Q* db = nullptr;                 // the pool
  pages::Service* pages = nullptr;        // none: the page routes answer 503
  const catalog::Catalog* cat = nullptr;  // none: the tag tree answers 503
  std::function<bool()> paired;           // whether the server runs as one of a pair
  // After an applied import: start the stored simulated machines, announce that
  // machines changed (0: no single machine), and tell the data-table logger of each
  // table created. Any may be empty (that part of the server is absent).
  std::function<void(const core::Context&)> ensureSimulators;
  std::function<void(const core::Context&, int64_t)> machineChanged;
  std::function<void(const core::Context&, int64_t)> tableChanged;
};

class ExchangeRoutes {
 public:
  ExchangeRoutes(Server& srv, ExchangeDeps deps) : srv_(srv), d_(std::move(deps)) {}

  // tagUsages, replaceTags, listTags, tagTree, exportProject, importProject.
  void Register(RouteSet& s);

  void tagUsages(Response& w, Request& r);
  void replaceTags(Response& w, Request& r);
  void listTags(Response& w, Request& r);
  void tagTree(Response& w, Request& r);
  void exportProject(Response& w, Request& r);
  void importProject(Response& w, Request& r);

 private:
  bool pagesReady(Response& w);
  Server& srv_;
  ExchangeDeps d_;
  std::mutex importMu_;  // one project import (or preview) at a time
};

// The acting user of a request: id, name and the X-Edit-Session header when it is at
// most 64 letters, digits, '-' or '_'.
pages::Actor actorOf(const Request& r);

// Tag renames by old path (byte order), then the machine renames: the page service
// applies the first rename that matches, so a renamed tag of a renamed machine lands on
// its new name and every other reference follows the machine.
std::vector<pages::Rename> orderRenames(std::vector<pages::Rename> renames);

// The sentences of the machine answer after the pages followed the renames.
struct FollowOutcome {
  std::vector<std::string> notices;
  std::vector<std::string> warnings;
};
// Rewrites and republishes every page and symbol for the renames of a machine save
// (taken as they come; see orderRenames) as the user of ctx. A failure is logged and
// comes back as a warning; nothing is undone.
FollowOutcome followRenames(const core::Context& ctx, pages::Service* svc, const core::Logger& log,
                            std::vector<pages::Rename> renames);

}  // namespace kel::api
