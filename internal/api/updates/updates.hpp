// The administrators' software-update routes: the update manager's status and a check
// now. Installing is not in this build: its route stays unmounted.
#pragma once

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"

namespace kel::updates {
class Manager;
}

namespace kel::api {

class RouteSet;

class UpdateRoutes {
 public:
  UpdateRoutes(Server& srv, updates::Manager* m) : srv_(srv), m_(m) {}
  // updateStatus, updateCheck.
  void Register(RouteSet& s);

  void updateStatus(Response& w, Request& r);
  void updateCheck(Response& w, Request& r);

 private:
  bool updateReady(Response& w);
  Server& srv_;
  updates::Manager* m_;  // none: every route answers 503
};

}  // namespace kel::api
