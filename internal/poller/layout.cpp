// sameConfig and sameWriteLayout: what makes the poller replace a runner, and whether
// the replacement may take over the queued writes.
#include "internal/poller/layout.hpp"

#include "internal/poller/poller.hpp"

namespace kel::poller {

namespace detail {

writeLayout layoutOf(const model::Machine& m) {
  writeLayout l;
  l.Protocol = m.Protocol;
  l.IP = m.IP;
  l.BackupIP = m.BackupIP;
  l.Port = m.Port;
  l.UnitID = m.UnitID;
  l.AddressBase = m.AddressBase;
  l.Settings = m.Settings;
  l.Simulated = m.Simulated;
  l.Internal = m.Internal;
  for (const model::Group& g : m.Groups) {
    for (const model::Tag& t : g.Tags) {
      tagLayout& tl = l.Tags[t.ID];
      tl.RegisterType = g.RegisterType.Name();
      tl.Address = t.Address;
      tl.Item = t.Item;
      tl.DataType = t.DataType.Name();
      tl.BitIndex = t.BitIndex.value_or(-1);
      tl.ByteOrder = t.ByteOrder.Name();
      tl.StringLength = t.StringLength.value_or(0);
      tl.Scale = t.Scale;
      tl.Offset = t.Offset;
      tl.Padding = t.StringPadding.Name();
      tl.Formula = t.Formula;
      tl.BitWriteMode = t.BitWriteMode;
      tl.Writable = t.Writable;
      tl.HasMin = t.WriteMin.has_value();
      tl.HasMax = t.WriteMax.has_value();
      tl.WriteMin = t.WriteMin.value_or(0);
      tl.WriteMax = t.WriteMax.value_or(0);
    }
  }
  return l;
}

}  // namespace detail

bool sameConfig(const model::Machine& a, const model::Machine& b) {
  auto blank = [](model::Machine m) {
    m.Description.clear();
    m.CreatedAt = {};
    m.UpdatedAt = {};
    m.LineName.clear();
    return m;
  };
  return blank(a) == blank(b);
}

bool sameWriteLayout(const model::Machine& a, const model::Machine& b) {
  return detail::layoutOf(a) == detail::layoutOf(b);
}

}  // namespace kel::poller
