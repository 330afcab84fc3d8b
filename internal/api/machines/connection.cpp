// Protocol checks before a machine is saved (the commissioning aids join this file).
#include "internal/api/machines/connection.hpp"

#include <fmt/format.h>

#include "internal/core/gofmt.hpp"
#include "internal/driver/registry.hpp"

namespace kel::api {

model::Errors protocolErrors(const driver::Registry* drivers, const model::Machine& m) {
  model::Errors errs;
  if (!drivers || !drivers->Available(m.Protocol)) {
    errs.add("protocol",
             fmt::format("Protocol {} is not available in this version", core::Quote(m.Protocol)));
    return errs;
  }
  for (size_t i = 0; i < m.Groups.size(); ++i) {
    const model::Group& g = m.Groups[i];
    if (g.RegisterType != model::kItems) continue;
    for (size_t j = 0; j < g.Tags.size(); ++j) {
      const model::Tag& t = g.Tags[j];
      if (t.Item.empty()) continue;
      if (kel::Err e = drivers->ParseItem(m.Protocol, t.Item))
        errs.add(fmt::format("groups[{}].tags[{}].item", i, j), e.Text());
    }
  }
  return errs;
}

}  // namespace kel::api
