// The protocol checks before a machine is saved.
#include "internal/machines/checks.hpp"

#include <fmt/format.h>

#include <chrono>

#include "internal/core/gofmt.hpp"
#include "internal/driver/registry.hpp"

namespace kel::machines {

// Turns what the driver registry says about a machine into field errors for the form. Both checks
// first ask whether the protocol is available, so item addresses and settings reach the registry
// only for a protocol it knows. The settings check passes a refusal through FactoryErrorField,
// which chooses the field it appears on.
std::string FactoryErrorField(const kel::Err& err) {
  if (const auto* s = As<driver::SettingError>(err)) return "settings." + s->Setting;
  return "protocol";
}

model::Errors ProtocolErrors(const driver::Registry* drivers, const model::Machine& m) {
  model::Errors errs;
  if (!drivers || !drivers->Available(m.Protocol)) {
    errs.add("protocol",
             fmt::format("Protocol {} is not available in this version", core::Quote(m.Protocol)));
    // Stops here because no parser exists for the item addresses; going on could only add noise to
    // the one error that matters.
    return errs;
  }
  for (size_t i = 0; i < m.Groups.size(); ++i) {
    const model::Group& g = m.Groups[i];
    if (g.RegisterType != model::kItems) continue;
    for (size_t j = 0; j < g.Tags.size(); ++j) {
      const model::Tag& t = g.Tags[j];
      if (t.Item.empty()) continue;
      // Both indexes count skipped groups and tags too, so the path matches the position on the
      // form.
      if (kel::Err e = drivers->ParseItem(m.Protocol, t.Item))
        errs.add(fmt::format("groups[{}].tags[{}].item", i, j), e.Text());
    }
  }
  return errs;
}

model::Errors DriverSettingsErrors(const driver::Registry* drivers, const model::Machine& m) {
  model::Errors errs;
  // ProtocolErrors already reports this case, so an error here would show it twice.
  if (!drivers || !drivers->Available(m.Protocol)) return errs;
  // Settings the driver would refuse would leave the machine saved but never polled.
  const driver::MachineConfig cfg{.Protocol = m.Protocol,
                                  .Host = m.IP,
                                  .Port = m.Port,
                                  .UnitID = m.UnitID,
                                  .Timeout = std::chrono::milliseconds(m.TimeoutMs),
                                  .Settings = m.Settings};
  if (kel::Err e = drivers->CheckSettings(cfg)) errs.add(FactoryErrorField(e), e.Text());
  return errs;
}

}  // namespace kel::machines
