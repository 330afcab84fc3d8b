// Simulated and internal machines on devices of the simulator host: made and stored
// with their audit entry before the device is adopted, and their run control audited.
#include <fmt/format.h>

#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/machines/changes.hpp"
#include "internal/machines/internal.hpp"
#include "internal/model/json.hpp"
#include "internal/model/layout.hpp"
#include "internal/model/validate.hpp"
#include "internal/store/audit.hpp"

namespace kel::machines {

// The text a caller sees when ControlSimulation finds no state for the machine's ID.
const std::string_view kNotSimulated = "This machine is not simulated by this server.";

namespace {

constexpr std::string_view kSimOff =
    "The built-in simulator is turned off on this server (simulator.enabled in config.yaml).";
constexpr std::string_view kSimDescription = "Built-in simulated machine (docs/simulator.md)";
constexpr std::string_view kInternalDescription =
    "Internal tags: values live in Kelvanor (memory or simulation), not in a PLC";
constexpr int64_t kDefaultScanMs = 500;
// Only while validating: the real port comes from the launched device.
constexpr int64_t kValidatePort = 502;

}  // namespace

// The device is launched before the row is written because its port is part of that row. The ID
// exists only after the insert, so the device gets it last. An error from launch returns before
// the database is touched.
Result<model::Machine> StoreSimulated(const core::Context& ctx, store::Q& db, std::string_view user,
                                      const LaunchFunc& launch, model::Machine m) {
  auto launched = launch();
  if (!launched) return launched.err();
  m.Port = launched->Port;
  model::Machine stored;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto got = detail::insertMachine(ctx, tx, user, m);
    if (!got) return got.err();
    // Set inside the transaction but used only once InTx has returned without an error.
    stored = std::move(*got);
    return {};
  });
  if (e) {
    // The machine was not stored, so its device must not stay behind. Both callbacks are optional
    // and are tested before the call.
    if (launched->Discard) launched->Discard();
    return e;
  }
  if (launched->Adopt) launched->Adopt(stored.ID);
  return stored;
}

// Builds the machine and checks it completely before StoreSimulated calls launch, so a refused
// request starts no device.
Result<model::Machine> CreateSimulated(const core::Context& ctx, store::Q& db,
                                       std::string_view user, simhost::Simulator* sim,
                                       SimulatedRequest req) {
  // An internal machine needs the simulator object but not the enabled setting: with the simulator
  // turned off, Internal = true still passes and a simulated machine is refused.
  if (!sim || (!req.Internal && !sim->Enabled()))
    return kel::Err::Of(core::Error("NOT_SUPPORTED", std::string(kSimOff)));
  model::Machine m;
  m.Name = std::string(core::TrimSpace(req.Name));
  m.LineID = req.LineID;
  // Only 0 takes the default of 500; another value, a negative one included, goes on to
  // ValidateMachine as given.
  m.ScanMs = req.ScanMs == 0 ? kDefaultScanMs : req.ScanMs;
  m.Protocol = "modbus_tcp";
  m.IP = "127.0.0.1";
  m.UnitID = 1;
  m.TimeoutMs = 1000;
  m.AddressBase = 0;
  m.Enabled = true;
  m.Simulated = true;
  m.Description = kSimDescription;
  LaunchFunc launch = [sim] { return sim->Launch(); };
  if (req.Internal) {
    m.Internal = true;
    m.Description = kInternalDescription;
    // The model functions take a list of groups, so the tags travel in a single one. The write
    // defaults are applied first because LayoutInternal builds the machine's groups from it.
    std::vector<model::Group> in(1);
    in[0].Tags = std::move(req.Tags);
    model::ApplyInternalWriteDefaults(in);
    m.Groups = model::LayoutInternal(in);
    launch = [sim] { return sim->LaunchInternal(); };
  } else {
    m.Groups = sim->Groups();
  }
  m.Port = kValidatePort;
  // Runs before ValidateMachine, so the check sees the converted types that are stored.
  m.ToIECTypes();
  if (model::Errors errs = model::ValidateMachine(m); !errs.empty())
    return model::AsError(std::move(errs));
  if (kel::Err e = detail::checkName(ctx, db, m.Name, 0)) return e;
  return StoreSimulated(ctx, db, user, launch, std::move(m));
}

Result<model::SimControl> ControlSimulation(const core::Context& ctx, store::Q& db,
                                            std::string_view user, simhost::Simulator& sim,
                                            int64_t id, model::SimControl c,
                                            const core::Logger& log) {
  if (c.Speed == 0) c.Speed = 1;
  // Read before SetControl, since the audit entry needs the old state beside the new one.
  auto before = sim.State(id);
  if (!before) return kel::Err::Of(core::Error("NOT_FOUND", std::string(kNotSimulated)));
  auto after = sim.SetControl(id, c);
  if (!after) return after.err();
  // The control is already in effect here, so a failed audit entry is logged and the caller still
  // gets the new state.
  if (kel::Err e = store::Audit(ctx, db, user, "simulate", "machine", id, model::ToJSON(*before),
                                model::ToJSON(*after)))
    log.WarnCtx(ctx, "audit simulation control", {{"err", e}});
  return after;
}

kel::Err AuditDiscovery(const core::Context& ctx, store::Q& db, int64_t userID,
                        std::string_view username, std::string_view subnet, size_t addresses,
                        const core::Clock& clock) {
  std::string subnetJSON;
  // Detail values are JSON text: the subnet is written as a quoted, escaped string, while a count
  // of 254 goes in as the bare number 254.
  core::JsonWriter(subnetJSON).String(subnet);
  store::AuditEvent ev;
  ev.UserID = userID;
  ev.Username = std::string(username);
  ev.Action = "discover";
  ev.Entity = "network";
  ev.Details =
      store::AuditDetails{{"subnet", subnetJSON}, {"addresses", std::to_string(addresses)}};
  return store::AppendAudit(ctx, db, ev, clock);
}

}  // namespace kel::machines
