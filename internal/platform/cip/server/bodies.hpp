// The reply bodies that describe the simulated controller: its identity, its program
// object and the list of its symbols.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/cip/server/provider.hpp"

namespace kel::platform::cip::server {

using AttributeTable = std::map<uint16_t, Value>;

Result<std::vector<uint8_t>> buildIdentityGetAttributesAllResponse(const AttributeTable& attrs);
Result<std::vector<uint8_t>> buildProgramObjectGetAttributesAllResponse(
    const AttributeTable& attrs);
// The symbols in instance order: sorted by name byte-wise, instance i + 1 at index i.
std::vector<ServerTagInfo> sortedSymbols(std::vector<ServerTagInfo> tags);
std::vector<uint8_t> buildSymbolObjectInstanceListResponse(std::vector<ServerTagInfo> tags,
                                                           uint32_t start);

// Identity attributes 1 to 7 checked for their kinds, with the texts the bodies give.
struct identity {
  int16_t vendor = 0, deviceType = 0, productCode = 0, revision = 0, status = 0;
  uint32_t serial = 0;
  std::string name;
};
Result<identity> readIdentity(const AttributeTable& attrs);

}  // namespace kel::platform::cip::server
