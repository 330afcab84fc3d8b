// The built-in simulator's routes: whether it is on and a free name for the next
// simulated machine, new simulated Modbus machines and machines of internal tags on a
// freshly launched device, and the run control of a simulated machine.
#include <boost/json.hpp>

#include "internal/api/identity.hpp"
#include "internal/api/machines/machines.hpp"
#include "internal/api/machines/machines_internal.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/model/json.hpp"
#include "internal/model/layout.hpp"
#include "internal/model/validate.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/machines.hpp"

namespace kel::api {

using namespace machinesarea;

namespace {

constexpr std::string_view kSimOff =
    "The built-in simulator is turned off on this server (simulator.enabled in config.yaml).";
constexpr std::string_view kSimOffControl = "The built-in simulator is turned off on this server.";
constexpr std::string_view kNotSimulated = "This machine is not simulated by this server.";
constexpr std::string_view kSimDescription = "Built-in simulated machine (docs/simulator.md)";
constexpr std::string_view kInternalDescription =
    "Internal tags: values live in Kelvanor (memory or simulation), not in a PLC";
constexpr int64_t kDefaultScanMs = 500;
// Only while validating: the real port comes from the launched device.
constexpr int64_t kValidatePort = 502;

// cnc_01, cnc_02, sim_01 ... sim_99, sim_100 ... sim_999, in the order they are offered.
const std::vector<std::string>& nameCandidates() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v = {"cnc_01", "cnc_02"};
    for (int i = 1; i <= 999; ++i) v.push_back(fmt::format("sim_{:02d}", i));
    return v;
  }();
  return names;
}

void writeControl(Response& w, const model::SimControl& c) { writeJSON(w, 200, model::ToJSON(c)); }

}  // namespace

void MachineRoutes::simulatorStatus(Response& w, Request& r) {
  const bool enabled = d_.sim && d_.sim->Enabled();
  // The candidates are lower case already, so a taken name counts whatever its case.
  std::optional<std::string> free;
  kel::Err e = d_.db
                   ->QueryRow(r.ctx,
                              "SELECT c FROM unnest($1::text[]) WITH ORDINALITY AS t(c, i) "
                              "WHERE NOT EXISTS (SELECT 1 FROM machines WHERE lower(name) = t.c) "
                              "ORDER BY i LIMIT 1",
                              {nameCandidates()})
                   .Scan(free);
  if (e && !kel::Is(e, store::NoRows())) return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("enabled", enabled).Field("suggestedName", free.value_or("")).EndObject();
  });
}

void MachineRoutes::createSimulatedMachine(Response& w, Request& r) {
  std::string name;
  std::optional<int64_t> lineID;
  int64_t scanMs = 0;
  bool internal = false;
  std::vector<model::Tag> tags;
  kel::Err bad;
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Str("name", name).Int("lineId", lineID).Int("scanMs", scanMs).Bool("internal", internal);
        const boost::json::value* tv = in.Get("tags");
        if (!tv || tv->is_null()) return;
        auto t = model::FromJSON<std::vector<model::Tag>>(*tv, "tags");
        if (t)
          tags = std::move(*t);
        else
          bad = t.err();
      }))
    return;
  if (bad) return badBody(w, bad);
  simhost::Simulator* sim = d_.sim;
  if (!sim || (!internal && !sim->Enabled())) return writeError(w, "NOT_SUPPORTED", kSimOff);

  model::Machine m;
  m.Name = std::string(core::TrimSpace(name));
  m.LineID = lineID;
  m.ScanMs = scanMs == 0 ? kDefaultScanMs : scanMs;
  m.Protocol = "modbus_tcp";
  m.IP = "127.0.0.1";
  m.UnitID = 1;
  m.TimeoutMs = 1000;
  m.AddressBase = 0;
  m.Enabled = true;
  m.Simulated = true;
  m.Description = kSimDescription;
  LaunchFunc launch = [sim] { return sim->Launch(); };
  if (internal) {
    m.Internal = true;
    m.Description = kInternalDescription;
    std::vector<model::Group> in(1);
    in[0].Tags = std::move(tags);
    model::ApplyInternalWriteDefaults(in);
    m.Groups = model::LayoutInternal(in);
    launch = [sim] { return sim->LaunchInternal(); };
  } else {
    m.Groups = sim->Groups();
  }
  m.Port = kValidatePort;
  m.ToIECTypes();
  if (model::Errors errs = model::ValidateMachine(m); !errs.empty())
    return srv_.fail(w, r, model::AsError(std::move(errs)));
  if (!checkName(w, r, m.Name, 0)) return;
  auto stored = addSimulated(r.ctx, currentUser(r).Username, launch, std::move(m));
  if (!stored) return srv_.fail(w, r, stored.err());
  writeResult(w, 201, view(*stored), std::nullopt, {});
}

Result<model::Machine> MachineRoutes::addSimulated(const core::Context& ctx, std::string_view actor,
                                                   const LaunchFunc& launch, model::Machine m) {
  auto launched = launch();
  if (!launched) return launched.err();
  m.Port = launched->Port;
  model::Machine stored;
  kel::Err e = store::InTx(ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    auto id = store::CreateMachine(ctx, tx, m);
    if (!id) return id.err();
    auto got = store::GetMachine(ctx, tx, *id);
    if (!got) return got.err();
    stored = std::move(*got);
    return store::Audit(ctx, tx, actor, "create", "machine", stored.ID, std::nullopt,
                        model::ToJSON(stored.Redacted()));
  });
  if (e) {
    if (launched->Discard) launched->Discard();
    return e;
  }
  if (launched->Adopt) launched->Adopt(stored.ID);
  if (d_.sim) d_.sim->Configure(stored);
  srv_.machineChanged(stored.ID);
  return stored;
}

void MachineRoutes::ensureSimulators(const core::Context& ctx) {
  if (!d_.sim) return;
  simhost::Ensured en = d_.sim->EnsureAll(ctx, *d_.db);
  if (en.Error) srv_.log().Error("start simulated machines", {{"err", en.Error}});
  for (int64_t id : en.Moved) srv_.machineChanged(id);
}

void MachineRoutes::simulationControl(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  simhost::Simulator* sim = d_.sim;
  if (!sim) return writeError(w, "NOT_SUPPORTED", kSimOffControl);
  if (r.method != "PUT") {
    auto st = sim->State(*id);
    if (!st) return writeError(w, "NOT_FOUND", kNotSimulated);
    return writeControl(w, *st);
  }
  model::SimControl c;  // missing keys are false and 0
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Bool("running", c.Running).Float("speed", c.Speed).Bool("offline", c.Offline);
      }))
    return;
  if (c.Speed == 0) c.Speed = 1;
  auto before = sim->State(*id);
  if (!before) return writeError(w, "NOT_FOUND", kNotSimulated);
  auto after = sim->SetControl(*id, c);
  if (!after) return srv_.fail(w, r, after.err());
  if (kel::Err e = store::Audit(r.ctx, *d_.db, currentUser(r).Username, "simulate", "machine", *id,
                                model::ToJSON(*before), model::ToJSON(*after)))
    srv_.log().WarnCtx(r.ctx, "audit simulation control", {{"err", e}});
  writeControl(w, *after);
}

}  // namespace kel::api
