// Commissioning aids: reading a tag list exported from a PLC engineering tool, and the
// driver traffic of a machine being polled (counters and a capture of exchanges).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"

namespace kel::driver {
class Tracer;
}

namespace kel::api {

class RouteSet;

// The body limit of the tag file import: the padded Base64 of 16 MiB (22,369,624
// bytes) and 64 KiB for the JSON around it and the file name.
inline constexpr uint64_t kTagFileBodyLimit = 22'435'160;

// The traffic source: the tracer of a machine the poller has run since start, or null.
using TracerLookup = std::function<std::shared_ptr<driver::Tracer>(int64_t machineID)>;

struct CommissioningDeps {
  TracerLookup traffic;  // none: no machine has traffic
};

// importTagFile, machineDiagnostics, machineTraffic and machineCapture by handler name.
std::vector<std::pair<std::string_view, Handler>> CommissioningHandlers(CommissioningDeps deps);
// The same, handed to the route set.
void RegisterCommissioning(CommissioningDeps deps, RouteSet& s);

}  // namespace kel::api
