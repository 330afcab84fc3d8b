// The production line routes. A line's name and slug are part of every machine on it,
// so a change of a line announces each of its machines after the commit; the list of
// those machines is read inside the change's transaction.
#include "internal/store/lines.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/machines/machines.hpp"
#include "internal/api/machines/machines_internal.hpp"
#include "internal/core/json.hpp"
#include "internal/model/json.hpp"
#include "internal/model/validate.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/machines.hpp"

namespace kel::api {

using namespace machinesarea;

namespace {

Result<std::vector<int64_t>> machinesOn(const core::Context& ctx, store::Q& q, int64_t lineID) {
  auto list = store::ListMachines(ctx, q, lineID, false);
  if (!list) return list.err();
  std::vector<int64_t> ids;
  ids.reserve(list->size());
  for (const store::MachineSummary& m : *list) ids.push_back(m.ID);
  return ids;
}

}  // namespace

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
  if (model::Errors errs = model::ValidateLine(l); !errs.empty())
    return srv_.fail(w, r, model::AsError(std::move(errs)));
  const std::string& user = currentUser(r).Username;
  model::Line stored;
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    auto got = store::CreateLine(r.ctx, tx, l);
    if (!got) return got.err();
    stored = std::move(*got);
    return store::Audit(r.ctx, tx, user, "create", "line", stored.ID, std::nullopt,
                        model::ToJSON(stored));
  });
  if (e) return srv_.fail(w, r, e);
  writeJSON(w, 201, model::ToJSON(stored));
}

void MachineRoutes::updateLine(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  model::Line l;
  if (!readModel(w, r, l)) return;
  l.ID = *id;
  if (model::Errors errs = model::ValidateLine(l); !errs.empty())
    return srv_.fail(w, r, model::AsError(std::move(errs)));
  const std::string& user = currentUser(r).Username;
  model::Line updated;
  std::vector<int64_t> machines;
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    auto before = store::GetLine(r.ctx, tx, *id);
    if (!before) return before.err();
    auto got = store::UpdateLine(r.ctx, tx, l);
    if (!got) return got.err();
    updated = std::move(*got);
    auto on = machinesOn(r.ctx, tx, *id);
    if (!on) return on.err();
    machines = std::move(*on);
    return store::Audit(r.ctx, tx, user, "update", "line", *id, model::ToJSON(*before),
                        model::ToJSON(updated));
  });
  if (e) return srv_.fail(w, r, e);
  for (int64_t m : machines) srv_.machineChanged(m);
  writeJSON(w, 200, model::ToJSON(updated));
}

void MachineRoutes::deleteLine(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  const std::string& user = currentUser(r).Username;
  std::vector<int64_t> machines;
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    auto before = store::GetLine(r.ctx, tx, *id);
    if (!before) return before.err();
    auto on = machinesOn(r.ctx, tx, *id);
    if (!on) return on.err();
    machines = std::move(*on);
    // Its machines stay, without a line (the reference is ON DELETE SET NULL).
    auto tag = tx.Exec(r.ctx, "DELETE FROM lines WHERE id = $1", {*id});
    if (!tag) return tag.err();
    if (tag->rowsAffected == 0) return store::NotFound();
    return store::Audit(r.ctx, tx, user, "delete", "line", *id, model::ToJSON(*before),
                        std::nullopt);
  });
  if (e) return srv_.fail(w, r, e);
  for (int64_t m : machines) srv_.machineChanged(m);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("unassignedMachines", static_cast<int64_t>(machines.size())).EndObject();
  });
}

}  // namespace kel::api
