// The network scan route: a subnet expanded, audited before any probe goes out, then
// scanned for at most 120 s.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/http.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/log.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::store {
class Q;
}

namespace kel::api {

class RouteSet;

struct DiscoverDeps {
  store::Q* db = nullptr;         // the audit log; none: every scan is refused
  platform::netx::DialFunc dial;  // the probes' connections; empty: real TCP
  const core::Clock* clock = nullptr;
  core::Logger log{};
};

// discover by handler name.
std::vector<std::pair<std::string_view, Handler>> DiscoverHandlers(DiscoverDeps deps);
void RegisterDiscover(DiscoverDeps deps, RouteSet& s);

}  // namespace kel::api
