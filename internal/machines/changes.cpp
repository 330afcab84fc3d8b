// Connected machines: create, change own fields, replace groups and tags, delete and
// switch on or off, each checked, written and audited in one transaction.
#include "internal/machines/changes.hpp"

#include <fmt/format.h>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/machines/checks.hpp"
#include "internal/machines/internal.hpp"
#include "internal/machines/secrets.hpp"
#include "internal/model/json.hpp"
#include "internal/model/layout.hpp"
#include "internal/model/protocol.hpp"
#include "internal/model/validate.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/machines.hpp"

namespace kel::machines {

namespace detail {

// Takes a change through the same stages: settle the fields the caller may not choose, check the
// result, then write, read back and audit inside store::InTx. An error returned from the
// transaction's function undoes its writes, so the audit entry and the change stand or fall
// together. Results come from the row read back, which carries the assigned IDs, and are handed
// out after InTx has succeeded. Machines enter the audit log through auditJSON, in redacted form;
// the functions in detail are shared by way of internal.hpp.
std::string auditJSON(const model::Machine& m) { return model::ToJSON(m.Redacted()); }

// Gives a single refusal the same form as the validators' lists, so callers handle one kind of
// error.
kel::Err refuse(std::string_view field, std::string_view message) {
  model::Errors errs;
  errs.add(std::string(field), std::string(message));
  return model::AsError(std::move(errs));
}

// A new machine passes 0; an update passes its own ID, so that keeping the name does not count as
// a clash.
kel::Err checkName(const core::Context& ctx, store::Q& q, std::string_view name, int64_t exceptID) {
  auto free = store::NameAvailable(ctx, q, name, exceptID);
  if (!free) return free.err();
  if (!*free) return refuse("name", "Name already taken");
  return {};
}

// Pass an open transaction and return its error from there: the machine is already inserted when
// the read or the audit entry fails.
Result<model::Machine> insertMachine(const core::Context& ctx, store::Q& tx, std::string_view user,
                                     const model::Machine& m) {
  auto id = store::CreateMachine(ctx, tx, m);
  if (!id) return id.err();
  auto stored = store::GetMachine(ctx, tx, *id);
  if (!stored) return stored.err();
  if (kel::Err e = store::Audit(ctx, tx, user, "create", "machine", stored->ID, std::nullopt,
                                auditJSON(*stored)))
    return e;
  return stored;
}

}  // namespace detail

using namespace detail;

namespace {

constexpr std::string_view kInternalCreate =
    "Internal machines are created on the Internal tags page (POST "
    "/api/v1/admin/simulator/machines with \"internal\": true)";
constexpr std::string_view kInternalSwitch =
    "A machine cannot be changed between internal and connected; create a new machine instead";

// The model's checks (whole machine, or its own fields only), then the protocol's;
// the driver's factory is asked only about a machine that passed both.
kel::Err check(const driver::Registry* drivers, const model::Machine& m, bool fieldsOnly) {
  model::Errors errs = fieldsOnly ? model::ValidateMachineFields(m) : model::ValidateMachine(m);
  // Added to the model's errors rather than returned separately, so one answer names the mistakes
  // of both checks.
  errs.append(ProtocolErrors(drivers, m));
  if (errs.empty()) errs = DriverSettingsErrors(drivers, m);
  return model::AsError(std::move(errs));
}

std::vector<int64_t> tagIDs(const model::Machine& m) {
  std::vector<int64_t> ids;
  for (const model::Group& g : m.Groups)
    for (const model::Tag& t : g.Tags) ids.push_back(t.ID);
  return ids;
}

// The warning about other machines at the same address, for TCP protocols.
Result<std::vector<std::string>> endpointWarnings(const core::Context& ctx, store::Q& q,
                                                  const model::Machine& m) {
  const model::ProtocolInfo* row = model::Protocol(m.Protocol);
  // A protocol without a table row is not skipped here; its address is still compared.
  if (row && row->Transport != model::kTransportTCP) return std::vector<std::string>{};
  auto others = store::SameEndpoint(ctx, q, m);
  if (!others) return others.err();
  if (others->empty()) return std::vector<std::string>{};
  std::string names;
  for (const std::string& n : *others) names += (names.empty() ? "" : ", ") + n;
  std::string suffix = row && row->UnitID ? fmt::format(" with unit ID {}", m.UnitID) : "";
  return std::vector<std::string>{
      fmt::format("{} also uses {}:{}{}. Two machines at the same address read the same device.",
                  names, m.IP, m.Port, suffix)};
}

}  // namespace

Result<Saved> CreateMachine(const core::Context& ctx, store::Q& db, std::string_view user,
                            const driver::Registry* drivers, model::Machine m) {
  // The database assigns the ID, and a machine made here is never marked as simulated, whatever
  // the request says.
  m.ID = 0;
  if (m.Internal) return refuse("internal", kInternalCreate);
  m.Simulated = false;
  // Converted ahead of the checks, so that they judge the form that gets stored.
  m.ToStored();
  if (kel::Err e = check(drivers, m, false)) return e;
  if (kel::Err e = checkName(ctx, db, m.Name, 0)) return e;
  Saved out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto stored = insertMachine(ctx, tx, user, m);
    if (!stored) return stored.err();
    out.Machine = std::move(*stored);
    // Shared addresses are a warning and do not refuse the machine, but a failed lookup rolls the
    // insert back.
    auto warn = endpointWarnings(ctx, tx, out.Machine);
    if (!warn) return warn.err();
    out.Warnings = std::move(*warn);
    return {};
  });
  if (e) return e;
  return out;
}

Result<Saved> UpdateMachine(const core::Context& ctx, store::Q& db, std::string_view user,
                            const driver::Registry* drivers, const model::Machine& stored,
                            model::Machine m) {
  if (m.Internal != stored.Internal) return refuse("internal", kInternalSwitch);
  // These fields are put back without a message, so a request that tries to change the protocol
  // succeeds with the old one.
  m.ID = stored.ID;
  m.Protocol = stored.Protocol;
  m.Simulated = stored.Simulated;
  // A simulated machine keeps the address of its device, and has no backup address.
  if (stored.Simulated) {
    m.IP = stored.IP;
    m.Port = stored.Port;
    m.UnitID = stored.UnitID;
    m.BackupIP.clear();
  }
  // Runs after the address is settled, because a secret is kept only for the same target, and
  // before the checks, so that they see the settings complete.
  if (model::Errors errs = KeepSecrets(m, stored); !errs.empty())
    return model::AsError(std::move(errs));
  if (kel::Err e = check(drivers, m, true)) return e;
  if (kel::Err e = checkName(ctx, db, m.Name, m.ID)) return e;
  Saved out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err err = store::UpdateMachineFields(ctx, tx, m)) return err;
    auto got = store::GetMachine(ctx, tx, m.ID);
    if (!got) return got.err();
    out.Machine = std::move(*got);
    auto warn = endpointWarnings(ctx, tx, out.Machine);
    if (!warn) return warn.err();
    out.Warnings = std::move(*warn);
    // The "before" side is the caller's copy, the "after" side the row as this transaction left
    // it.
    return store::Audit(ctx, tx, user, "update", "machine", m.ID, auditJSON(stored),
                        auditJSON(out.Machine));
  });
  if (e) return e;
  return out;
}

Result<model::Machine> ReplaceConfig(const core::Context& ctx, store::Q& db, std::string_view user,
                                     const driver::Registry* drivers, const model::Machine& stored,
                                     std::vector<model::Group> groups, bool deleteOutside,
                                     const TagTypeSync& syncTagTypes) {
  // The checks need a whole machine, so the new groups are put into a copy and stored stays intact
  // for the audit entry.
  model::Machine cand = stored;
  cand.Groups = std::move(groups);
  cand.ToStored();
  // Internal machines get their write defaults and layout from the server, before the checks and
  // the write see the groups.
  if (cand.Internal) {
    model::ApplyInternalWriteDefaults(cand.Groups);
    cand.Groups = model::LayoutInternal(cand.Groups);
  }
  if (kel::Err e = check(drivers, cand, false)) return e;
  model::Machine updated;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err err = store::ReplaceConfig(ctx, tx, stored.ID, cand.Groups, deleteOutside))
      return err;
    // Read again because new tags arrive without an ID; tagIDs below needs the assigned ones.
    auto got = store::GetMachine(ctx, tx, stored.ID);
    if (!got) return got.err();
    updated = std::move(*got);
    // An empty std::function throws when it is called, hence the test. The sync follows the
    // replace so that it finds the new tags stored, and its error undoes both.
    if (syncTagTypes)
      if (kel::Err err = syncTagTypes(ctx, tx, user, tagIDs(updated))) return err;
    return store::Audit(ctx, tx, user, "update", "machine", stored.ID, auditJSON(stored),
                        auditJSON(updated));
  });
  if (e) return e;
  return updated;
}

Result<Deleted> DeleteMachine(const core::Context& ctx, store::Q& db, std::string_view user,
                              int64_t id, bool detachFromTables) {
  Deleted out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Also turns an unknown ID into the store's not-found error before anything is deleted.
    auto got = store::GetMachine(ctx, tx, id);
    if (!got) return got.err();
    out.Machine = std::move(*got);
    // Has to come before the delete, while the tags and their links to tables still exist.
    auto tables = store::TableIDsForTags(ctx, tx, tagIDs(out.Machine));
    if (!tables) return tables.err();
    out.Tables = std::move(*tables);
    if (kel::Err err = store::DeleteMachine(ctx, tx, id, detachFromTables)) return err;
    return store::Audit(ctx, tx, user, "delete", "machine", id, auditJSON(out.Machine),
                        std::nullopt);
  });
  if (e) return e;
  return out;
}

Result<model::Machine> SetEnabled(const core::Context& ctx, store::Q& db, std::string_view user,
                                  int64_t id, bool on) {
  model::Machine m;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto tag = tx.Exec(ctx, "UPDATE machines SET enabled = $2, updated_at = now() WHERE id = $1",
                       {id, on});
    if (!tag) return tag.err();
    // An UPDATE that matches no row is not an SQL error, so the count decides. Switching on a
    // machine that is already on matches its row and is audited again.
    if (tag->rowsAffected == 0) return store::NotFound();
    auto got = store::GetMachine(ctx, tx, id);
    if (!got) return got.err();
    m = std::move(*got);
    // The entry records just the new state, for example {"enabled":true}, not the whole machine.
    std::string after;
    core::JsonWriter j(after);
    j.BeginObject().Field("enabled", on).EndObject();
    return store::Audit(ctx, tx, user, on ? "enable" : "disable", "machine", id, std::nullopt,
                        after);
  });
  if (e) return e;
  return m;
}

}  // namespace kel::machines
