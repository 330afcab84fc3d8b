// The API face of a server pair: the pair's status with its recent events, a planned
// switchover, and the one-time failover ticket that lets a browser tab carry its
// session over to the server that took over. On a single server the status says so
// and the other routes refuse.
#pragma once

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"

namespace kel::store {
class Pool;
}

namespace kel::api {

class RouteSet;

struct RedundancyDeps {
  store::Pool* db = nullptr;
};

class RedundancyRoutes {
 public:
  RedundancyRoutes(Server& srv, RedundancyDeps deps) : srv_(srv), d_(deps) {}
  // redundancyStatus, switchover, failoverTicket, failoverLogin.
  void Register(RouteSet& s);

  void redundancyStatus(Response& w, Request& r);
  void switchover(Response& w, Request& r);
  void failoverTicket(Response& w, Request& r);
  void failoverLogin(Response& w, Request& r);

 private:
  Server& srv_;
  RedundancyDeps d_;
};

}  // namespace kel::api
