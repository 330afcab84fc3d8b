// Production lines. A line's name and slug are part of every machine on it, so a change
// gives the machines on the line, read inside the change's transaction, for the caller
// to announce after the commit.
#include "internal/store/lines.hpp"
#include "internal/machines/changes.hpp"
#include "internal/model/json.hpp"
#include "internal/model/validate.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/machines.hpp"

namespace kel::machines {

namespace {

// Creates, updates and deletes production lines, each in one transaction together with its audit
// entry. Create and update validate the line before the transaction starts. Update and delete read
// the old line first for the audit image, then use machinesOn on the same transaction to collect
// the affected machine ids. Results are gathered in variables outside the lambda and returned only
// when the transaction gave no error.
Result<std::vector<int64_t>> machinesOn(const core::Context& ctx, store::Q& q, int64_t lineID) {
  auto list = store::ListMachines(ctx, q, lineID, false);
  if (!list) return list.err();
  std::vector<int64_t> ids;
  ids.reserve(list->size());
  for (const store::MachineSummary& m : *list) ids.push_back(m.ID);
  return ids;
}

}  // namespace

Result<model::Line> CreateLine(const core::Context& ctx, store::Q& db, std::string_view user,
                               const model::Line& l) {
  if (model::Errors errs = model::ValidateLine(l); !errs.empty())
    return model::AsError(std::move(errs));
  model::Line stored;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto got = store::CreateLine(ctx, tx, l);
    if (!got) return got.err();
    stored = std::move(*got);
    // Audits the stored line and not the one passed in, so the image and the id are those the
    // database holds. There is no earlier state, hence the nullopt.
    return store::Audit(ctx, tx, user, "create", "line", stored.ID, std::nullopt,
                        model::ToJSON(stored));
  });
  if (e) return e;
  return stored;
}

Result<LineChange> UpdateLine(const core::Context& ctx, store::Q& db, std::string_view user,
                              const model::Line& l) {
  if (model::Errors errs = model::ValidateLine(l); !errs.empty())
    return model::AsError(std::move(errs));
  LineChange out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Has to come before the update, or the audit entry would show the new values on both sides.
    auto before = store::GetLine(ctx, tx, l.ID);
    if (!before) return before.err();
    auto got = store::UpdateLine(ctx, tx, l);
    if (!got) return got.err();
    out.Line = std::move(*got);
    // The line's id does not change, so reading the machines after the update finds the same ones
    // as before it.
    auto on = machinesOn(ctx, tx, l.ID);
    if (!on) return on.err();
    out.Machines = std::move(*on);
    return store::Audit(ctx, tx, user, "update", "line", l.ID, model::ToJSON(*before),
                        model::ToJSON(out.Line));
  });
  if (e) return e;
  return out;
}

Result<std::vector<int64_t>> DeleteLine(const core::Context& ctx, store::Q& db,
                                        std::string_view user, int64_t id) {
  std::vector<int64_t> machines;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto before = store::GetLine(ctx, tx, id);
    if (!before) return before.err();
    // Has to come before the delete, which clears the reference on these machines: with machines 4
    // and 9 on the line, a later read would find none and nobody would be told about them.
    auto on = machinesOn(ctx, tx, id);
    if (!on) return on.err();
    machines = std::move(*on);
    // Its machines stay, without a line (the reference is ON DELETE SET NULL).
    auto tag = tx.Exec(ctx, "DELETE FROM lines WHERE id = $1", {id});
    if (!tag) return tag.err();
    // Covers a line that vanished between the read above and the delete; returning here also keeps
    // a deletion that did not happen out of the audit.
    if (tag->rowsAffected == 0) return store::NotFound();
    return store::Audit(ctx, tx, user, "delete", "line", id, model::ToJSON(*before), std::nullopt);
  });
  if (e) return e;
  return machines;
}

}  // namespace kel::machines
