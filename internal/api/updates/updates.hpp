// The administrators' software-update routes: the update manager's status, a check now
// and the install of the update on offer, after a backup.
#pragma once

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"

namespace kel::updates {
class Manager;
}
namespace kel::backup {
class Runner;
}
namespace kel::store {
class Pool;
}

namespace kel::api {

class RouteSet;

struct UpdateDeps {
  updates::Manager* manager = nullptr;  // none: every route answers 503
  backup::Runner* backups = nullptr;    // none: installs start without a backup
  store::Pool* db = nullptr;            // the audit log
};

class UpdateRoutes {
 public:
  UpdateRoutes(Server& srv, UpdateDeps deps) : srv_(srv), d_(deps) {}
  // updateStatus, updateCheck, updateInstall.
  void Register(RouteSet& s);

  void updateStatus(Response& w, Request& r);
  void updateCheck(Response& w, Request& r);
  void updateInstall(Response& w, Request& r);

 private:
  bool updateReady(Response& w);
  Server& srv_;
  UpdateDeps d_;
};

}  // namespace kel::api
