// The discover route: Hosts, the audit entry, then Scan under a 120 s deadline.
#include "internal/api/machines/discover.hpp"

#include <memory>

#include "internal/api/identity.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/json.hpp"
#include "internal/discovery/discovery.hpp"
#include "internal/machines/changes.hpp"

namespace kel::api {

namespace {

// This limits the scan as a whole, not a single probe. Reading the body, expanding the subnet and
// writing the audit entry happen before the clock starts.
constexpr auto kScanBudget = std::chrono::seconds(120);

void discover(const DiscoverDeps& d, Response& w, Request& r) {
  std::string subnet;
  // On false the answer is already written, so the handler just returns.
  if (!readJSON(w, r, [&](JsonIn& in) { in.Str("subnet", subnet); })) return;
  auto hosts = discovery::Hosts(subnet);
  if (!hosts) return validationError(w, "subnet", hosts.err().Text());

  // Who scanned what is on record before any probe leaves the server.
  const User& u = currentUser(r);
  // A missing store counts as an error like a failed write: without a recorded entry no scan runs.
  kel::Err e = d.db
                   ? machines::AuditDiscovery(r.ctx, *d.db, u.ID, u.Username, subnet, hosts->size(),
                                              d.clock ? *d.clock : core::RealClock())
                   : Err::New("discover: no audit store");
  if (e) return fail(d.log, w, r, e);

  auto [ctx, cancel] = core::WithTimeout(r.ctx, kScanBudget);
  discovery::Options opt;
  opt.Dial = d.dial;
  // Scan returns a plain list with no error to pass on, so from here the answer is 200 even when
  // nothing was found.
  std::vector<discovery::Device> found = discovery::Scan(ctx, *hosts, opt);
  cancel();
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    // This counts the addresses of the subnet, not the devices that answered: a /24 gives 254
    // beside an empty list.
    j.Key("scanned").Int(int64_t(hosts->size()));
    j.Key("devices");
    discovery::WriteJSON(j, found);
    j.EndObject();
  });
}

}  // namespace

std::vector<std::pair<std::string_view, Handler>> DiscoverHandlers(DiscoverDeps deps) {
  // The handler shares ownership of the dependencies, so they outlive this call. The store and
  // clock inside stay borrowed pointers.
  auto d = std::make_shared<DiscoverDeps>(std::move(deps));
  return {{"discover", [d](Response& w, Request& r) { discover(*d, w, r); }}};
}

void RegisterDiscover(DiscoverDeps deps, RouteSet& s) {
  for (auto& [name, h] : DiscoverHandlers(std::move(deps))) s.Handle(name, std::move(h));
}

}  // namespace kel::api
