// Connecting pieces of Run (see adapters.hpp).
#include "internal/app/adapters.hpp"

#include <cctype>
#include <string>

#include "internal/catalog/catalog.hpp"
#include "internal/live/live.hpp"
#include "internal/store/machines.hpp"

namespace kel::app {

// Thin adapters that let one subsystem be called through an interface of another, forwarding calls
// or copying fields; they own no data and borrow the objects they reach.
Err CatalogReloader::Reload(const core::Context& ctx) { return c_.Reload(ctx); }

std::optional<api::LiveMachineStatus> LiveStates::MachineStatus(int64_t machineID) const {
  std::optional<live::Status> st = c_.MachineStatus(machineID);
  // A machine without a status in the cache gives no value, not a zeroed status.
  if (!st) return std::nullopt;
  return api::LiveMachineStatus{st->Status, st->ErrorCode, st->LastSeen, st->LatencyMs};
}

Result<std::vector<simhost::SimulatedMachine>> StoreSimMachines::Simulated(const core::Context& ctx,
                                                                           store::Q& q) {
  auto r = store::ListSimulatedMachines(ctx, q);
  if (!r) return r.err();
  std::vector<simhost::SimulatedMachine> out;
  out.reserve(r->size());
  for (const store::SimulatedMachine& m : *r) out.push_back({m.ID, m.Name, m.Port, m.Internal});
  return out;
}

Result<model::Machine> StoreSimMachines::Get(const core::Context& ctx, store::Q& q, int64_t id) {
  return store::GetMachine(ctx, q, id);
}

calc::Lookup FormulaLookup(const catalog::Catalog& cat, const live::Cache& cache) {
  // Both references are captured, so the catalog and the cache must outlive the returned lookup.
  return [&cat, &cache](std::string_view name) -> std::optional<calc::Value> {
    std::string path(name);
    // Without the unsigned char step, a negative char would be undefined behaviour in tolower.
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::shared_ptr<const catalog::Snapshot> snap = cat.Snapshot();
    // t points into the snapshot, so snap stays held until t->ID has been read.
    const catalog::Tag* t = snap->Resolve(path);
    if (!t) return std::nullopt;
    std::optional<live::Value> v = cache.Latest(t->ID);
    if (!v || v->Q != live::kGood) return std::nullopt;
    return v->V;
  };
}

}  // namespace kel::app
