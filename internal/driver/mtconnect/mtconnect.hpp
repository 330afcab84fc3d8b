// The MTConnect item driver: CNC machines read through an MTConnect agent's probe and
// current documents over HTTP or HTTPS. Reads only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
// The values of a current document by data item id.
class valueMap {
 public:
  // A later value of the same id replaces the earlier one.
  void set(std::string id, std::string value);
  // A hint that id is set soon: its slot is fetched into the cache meanwhile.
  void prefetch(std::string_view id) const;
  // The value of id; null when the document has none.
  const std::string* find(std::string_view id) const;
  size_t size() const { return items_.size(); }

 private:
  void grow();
  // The values in document order, each id once, and an open-addressing index over them:
  // no allocation per value for documents of tens of thousands.
  std::vector<std::pair<std::string, std::string>> items_;
  std::vector<uint64_t> slots_;
};
Result<valueMap> ParseCurrent(std::string_view body);
// Each item's value out of a current document's values, as the driver reads them: an
// unknown id, an UNAVAILABLE value or one of the wrong kind is that item's error.
std::vector<ItemValue> ItemValues(const valueMap& values, std::span<const Item> items);
// The DataItem nodes of a probe document, sorted by address.
Result<std::vector<BrowseNode>> ParseProbe(std::string_view body);

}  // namespace kel::driver::mtconnect
