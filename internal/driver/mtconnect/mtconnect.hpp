// The MTConnect item driver: CNC machines read through an MTConnect agent's probe and
// current documents over HTTP or HTTPS. Reads only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"
#include "internal/driver/registry.hpp"

namespace kel::driver::mtconnect {

const Protocol& Record();

// Registers "mtconnect". caFile names a PEM file of trusted authorities used instead of
// the system's (tests only; the server passes none).
kel::Err Register(Registry& registry, std::string caFile = {});

kel::Err Parse(std::string_view address);
Result<std::unique_ptr<Driver>> New(const MachineConfig& cfg, std::string caFile = {});

// The data item id to value map of a current document. A document with a DOCTYPE is
// refused; no entity is expanded and nothing is loaded on the document's behalf.
Result<std::map<std::string, std::string>> ParseCurrent(std::string_view body);
// The DataItem nodes of a probe document, sorted by address.
Result<std::vector<BrowseNode>> ParseProbe(std::string_view body);

}  // namespace kel::driver::mtconnect
