// The notification settings routes of the administrators: read with hidden secrets,
// save with validation, sealing and an audit entry, a test through one rule, and the
// latest results.
#pragma once

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"

namespace kel::notify {
class Notifier;
}
namespace kel::store {
class Pool;
}

namespace kel::api {

class RouteSet;

struct NotifyDeps {
  store::Pool* db = nullptr;
  notify::Notifier* notifier = nullptr;  // none: every route answers 503
};

class NotifyRoutes {
 public:
  NotifyRoutes(Server& srv, NotifyDeps deps) : srv_(srv), d_(deps) {}
  // getNotifications, putNotifications, testNotification, recentNotifications.
  void Register(RouteSet& s);

  void getNotifications(Response& w, Request& r);
  void putNotifications(Response& w, Request& r);
  void testNotification(Response& w, Request& r);
  void recentNotifications(Response& w, Request& r);

 private:
  bool notifyReady(Response& w);
  Server& srv_;
  NotifyDeps d_;
};

}  // namespace kel::api
