// The production line routes. A change of a line announces each machine on it after
// the change returns: their views carry the line's name and slug.
#include "internal/store/lines.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/machines/machines.hpp"
#include "internal/api/machines/machines_internal.hpp"
#include "internal/core/json.hpp"
#include "internal/machines/changes.hpp"
#include "internal/model/json.hpp"

namespace kel::api {

using namespace machinesarea;

// Listing reads the store directly, while the three changes below go through the machines
// functions with the user's name.
void MachineRoutes::listLines(Response& w, Request& r) {
  auto lines = store::ListLines(r.ctx, *d_.db);
  if (!lines) return srv_.fail(w, r, lines.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const model::Line& l : *lines) model::WriteJSON(j, l);
    j.EndArray();
  });
}

void MachineRoutes::createLine(Response& w, Request& r) {
  model::Line l;
  if (!readModel(w, r, l)) return;
  // No machine is announced here: a line that has just been created has none on it yet.
  auto stored = machines::CreateLine(r.ctx, *d_.db, currentUser(r).Username, l);
  if (!stored) return srv_.fail(w, r, stored.err());
  // The stored line is sent back, not the one received, because storing settles its values: "
  // Line A  " comes back as "Line A" with the slug "line-a".
  writeJSON(w, 201, model::ToJSON(*stored));
}

void MachineRoutes::updateLine(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  model::Line l;
  if (!readModel(w, r, l)) return;
  // The id in the path wins over one in the body, so it must be set after readModel has filled the
  // line.
  l.ID = *id;
  auto changed = machines::UpdateLine(r.ctx, *d_.db, currentUser(r).Username, l);
  if (!changed) return srv_.fail(w, r, changed.err());
  // This runs only once the change has succeeded, and before the answer is written.
  for (int64_t m : changed->Machines) srv_.machineChanged(m);
  writeJSON(w, 200, model::ToJSON(changed->Line));
}

void MachineRoutes::deleteLine(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // The result is the ids of the machines that were on the line. They stay stored without a line,
  // and their number is the answer.
  auto unassigned = machines::DeleteLine(r.ctx, *d_.db, currentUser(r).Username, *id);
  if (!unassigned) return srv_.fail(w, r, unassigned.err());
  for (int64_t m : *unassigned) srv_.machineChanged(m);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("unassignedMachines", static_cast<int64_t>(unassigned->size()))
        .EndObject();
  });
}

}  // namespace kel::api
