// The built-in simulator's routes: whether it is on and a free name for the next
// simulated machine, new simulated Modbus machines and machines of internal tags on a
// freshly launched device, and the run control of a simulated machine.
#include <fmt/format.h>

#include <boost/json.hpp>

#include "internal/api/identity.hpp"
#include "internal/api/machines/machines.hpp"
#include "internal/api/machines/machines_internal.hpp"
#include "internal/core/json.hpp"
#include "internal/machines/changes.hpp"
#include "internal/model/json.hpp"
#include "internal/store/machines.hpp"

namespace kel::api {

using namespace machinesarea;

namespace {

constexpr std::string_view kSimOffControl = "The built-in simulator is turned off on this server.";

// cnc_01, cnc_02, sim_01 ... sim_99, sim_100 ... sim_999, in the order they are offered.
const std::vector<std::string>& nameCandidates() {
  // Built once, on the first call, and shared by later requests. The width in the format is a
  // minimum: 1 gives sim_01 and 100 gives sim_100.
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
  // The simulator pointer may be null, so it is tested before the call. Both a null pointer and a
  // disabled simulator answer enabled false, and a name is suggested either way.
  const bool enabled = d_.sim && d_.sim->Enabled();
  // The candidates are lower case already, so a taken name counts whatever its case.
  std::optional<std::string> free;
  // The database does the search in one query: the candidates go in as an array, ORDINALITY
  // numbers them, and the ORDER BY on that number keeps the order of the list. With CNC_01 and
  // cnc_02 stored, the first row left is sim_01.
  kel::Err e = d_.db
                   ->QueryRow(r.ctx,
                              "SELECT c FROM unnest($1::text[]) WITH ORDINALITY AS t(c, i) "
                              "WHERE NOT EXISTS (SELECT 1 FROM machines WHERE lower(name) = t.c) "
                              "ORDER BY i LIMIT 1",
                              {nameCandidates()})
                   .Scan(free);
  // No row means that all candidates are taken. That is no failure: the answer then carries an
  // empty suggestedName.
  if (e && !kel::Is(e, store::NoRows())) return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("enabled", enabled).Field("suggestedName", free.value_or("")).EndObject();
  });
}

void MachineRoutes::createSimulatedMachine(Response& w, Request& r) {
  machines::SimulatedRequest q;
  // The body callback returns nothing, so a tags error is parked here and answered after readJSON
  // has returned.
  kel::Err bad;
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Str("name", q.Name)
            .Int("lineId", q.LineID)
            .Int("scanMs", q.ScanMs)
            .Bool("internal", q.Internal);
        const boost::json::value* tv = in.Get("tags");
        // Absent and null tags both leave q.Tags as it was, which is no error.
        if (!tv || tv->is_null()) return;
        auto t = model::FromJSON<std::vector<model::Tag>>(*tv, "tags");
        if (t)
          q.Tags = std::move(*t);
        else
          bad = t.err();
      }))
    return;
  if (bad) return badBody(w, bad);
  auto stored =
      machines::CreateSimulated(r.ctx, *d_.db, currentUser(r).Username, d_.sim, std::move(q));
  if (!stored) return srv_.fail(w, r, stored.err());
  announceSimulated(*stored);
  writeResult(w, 201, view(*stored), std::nullopt, {});
}

// The caller supplies the launch function and the finished machine. Only a machine that was stored
// is announced; an error goes back to the caller with nothing announced.
Result<model::Machine> MachineRoutes::addSimulated(const core::Context& ctx, std::string_view actor,
                                                   const LaunchFunc& launch, model::Machine m) {
  auto stored = machines::StoreSimulated(ctx, *d_.db, actor, launch, std::move(m));
  if (stored) announceSimulated(*stored);
  return stored;
}

// Works on the stored machine, since its ID exists only after the insert. The simulator is
// configured before the change is made known.
void MachineRoutes::announceSimulated(const model::Machine& stored) {
  if (d_.sim) d_.sim->Configure(stored);
  srv_.machineChanged(stored.ID);
}

void MachineRoutes::ensureSimulators(const core::Context& ctx) {
  if (!d_.sim) return;
  simhost::Ensured en = d_.sim->EnsureAll(ctx, *d_.db);
  // An error does not end the method: the machines listed as moved are still announced, so a
  // partial result reaches the rest of the server.
  if (en.Error) srv_.log().Error("start simulated machines", {{"err", en.Error}});
  for (int64_t id : en.Moved) srv_.machineChanged(id);
}

void MachineRoutes::simulationControl(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  simhost::Simulator* sim = d_.sim;
  if (!sim) return writeError(w, "NOT_SUPPORTED", kSimOffControl);
  // One handler serves reading and writing: any method other than PUT returns the current state
  // and reads no body.
  if (r.method != "PUT") {
    auto st = sim->State(*id);
    if (!st) return writeError(w, "NOT_FOUND", machines::kNotSimulated);
    return writeControl(w, *st);
  }
  model::SimControl c;  // missing keys are false and 0
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Bool("running", c.Running).Float("speed", c.Speed).Bool("offline", c.Offline);
      }))
    return;
  // The answer is the state that comes back from the change, not the request's values, so the
  // client sees what was applied.
  auto after =
      machines::ControlSimulation(r.ctx, *d_.db, currentUser(r).Username, *sim, *id, c, srv_.log());
  if (!after) return srv_.fail(w, r, after.err());
  writeControl(w, *after);
}

}  // namespace kel::api
