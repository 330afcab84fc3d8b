// The write service as the API reaches it: the administrators' test write and the gate
// for control through the remote-access relay.
#pragma once

#include <functional>

#include "internal/api/http.hpp"
#include "internal/api/identity.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::store {
class Q;
class TOTPBox;
}  // namespace kel::store

namespace kel::api {

class RouteSet;

// The write principal of a signed-in request.
writesvc::User WriteUser(const WritePrincipal& p);

// The remote-control gate over the runtime settings and accounts of q, which must
// outlive it; asked only for users who came through the relay. The setting
// remote_control ("off", "supervisors" or "all"; "off" when missing, unreadable or any
// other text) decides first; then, unless remote_admin_password_only holds true, the
// user needs two-step sign-in turned on (a record that cannot be read, its secret
// included, counts as off). box opens the two-step secrets and must outlive the gate.
std::function<kel::Err(const core::Context&, const writesvc::User&)> RemoteWriteGate(
    store::Q& q, const store::TOTPBox& box);

// Borrows the service (none while control is not available yet).
class WriteRoutes {
 public:
  explicit WriteRoutes(writesvc::Service* writes) : writes_(writes) {}

  // POST /admin/test-write {tagId, value, confirm}: the test write's result as JSON,
  // with the status of its code.
  void testWrite(Response& w, Request& r);

  // testWrite.
  void Register(RouteSet& s);

 private:
  writesvc::Service* writes_;
};

}  // namespace kel::api
