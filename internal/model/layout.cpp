/*
 * Flattens the tags of all groups into one list, then walks it once with a running address,
 * repairing each tag's fields on the way.
 */
#include "internal/model/layout.hpp"

#include "internal/model/text.hpp"

namespace kel::model {

std::vector<Group> LayoutInternal(const std::vector<Group>& groups) {
  Group out;
  out.Name = "Internal tags";
  out.RegisterType = RegisterType(kHoldingRegister);
  for (const auto& g : groups) {
    if (out.ID == 0 && g.ID != 0) out.ID = g.ID;
    out.Tags.insert(out.Tags.end(), g.Tags.begin(), g.Tags.end());
  }
  if (out.Tags.empty()) return {};

  int64_t next = 0;
  for (auto& t : out.Tags) {
    t.Address = next;
    if (!t.ByteOrder.Valid()) t.ByteOrder = decode::ByteOrder("ABCD");
    if (t.DataType.Name() == "BOOL")
      t.BitIndex = 0;
    else
      t.BitIndex.reset();
    if (t.Scale == 0) t.Scale = 1;
    if (t.Writable && t.DataType.Numeric()) {
      // Equal or reversed bounds give no usable range, so 0 to 100 applies. Each limit is filled
      // separately, so one set beforehand stays.
      const bool simRange = t.Simulation && t.Simulation->Max > t.Simulation->Min;
      if (!t.WriteMin) t.WriteMin = simRange ? t.Simulation->Min : 0;
      if (!t.WriteMax) t.WriteMax = simRange ? t.Simulation->Max : 100;
    }
    const int64_t n = t.Spec().Registers();
    // Saturating, so absurd string lengths cannot wrap the addresses; validation then
    // refuses the range.
    next = detail::SatAdd(next, n > 0 ? n : 1);
  }
  out.Start = 0;
  // End is inclusive. The early return for no tags guarantees next is at least 1 here.
  out.End = next - 1;
  return {std::move(out)};
}

}  // namespace kel::model
