// The route list of /api/v1: every method and path with its group, the name of its
// handler and its route filters, in one table. Areas hand their handlers and filters
// to a RouteSet by name; the set mounts every route whose handler and filters it has.
// A route without them is pending: it is not registered, so it answers like any
// unknown path (404 "No such API endpoint").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/api/router.hpp"

namespace kel::api {

// Where a route sits; the groups' own filters come from Server::Routes, except the
// key gate of Ext ("requireAPIKey") and the outside-database filter of SQL
// ("requireSQLReader"), which a RouteSet must be given.
enum class RouteGroup {
  Open,      // no sign-in
  Ext,       // /ext: API keys
  SignedIn,  // requireAuth
  App,       // /app: requireAuth, requireHMI
  SQL,       // requireAuth, requireSQLReader
  Admin,     // /admin: requireAuth, requireAdmin
  AdminHMI,  // /admin: requireAuth, requireAdmin, requireHMI
};
std::string_view GroupName(RouteGroup g);

struct RouteSpec {
  std::string_view method;
  std::string_view path;  // relative to /api/v1, the group's prefix included
  RouteGroup group;
  std::string_view handler;
  std::vector<std::string_view> filters;  // route filters, outermost first
};

// The whole table.
const std::vector<RouteSpec>& RouteList();

class RouteSet {
 public:
  // Knows the route filters of the API core: localOnly, localSetupOnly, notForSupport,
  // notForSupportOutbound.
  RouteSet();

  // Handlers and filters by name; a second call for a name replaces the first.
  void Handle(std::string_view name, Handler h);
  void Filter(std::string_view name, Middleware m);

  // Whether the route has its handler, its filters and its group's filter.
  bool Ready(const RouteSpec& s) const;
  // The routes of the table that are not ready, in table order.
  std::vector<const RouteSpec*> Pending() const;

  // Registers the ready routes of group g on r, the router of that group (paths of /ext,
  // /app and /admin relative to their sub-tree). For Ext and SQL the group's filter is
  // added first with Use, so call on a fresh router.
  void Mount(RouteGroup g, Router& r) const;
  // Hooks with every group filled by Mount (ws and wsLive left empty).
  RouteHooks Hooks() const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, Middleware, std::less<>> filters_;
};

}  // namespace kel::api
