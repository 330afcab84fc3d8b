// The OEE configuration and threshold changes with their audit entries.
#include "internal/oee/changes.hpp"

#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "internal/model/errors.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"
#include "internal/store/machines.hpp"

namespace kel::oee {

namespace {

// The entry goes through the caller's q, here an open transaction, so it commits or rolls back
// together with the change it describes. The actor's ID travels in the context, the username as an
// argument.
kel::Err audit(const core::Context& ctx, store::Q& q, const Actor& by, std::string_view action,
               std::string_view entity, int64_t id, const std::optional<std::string>& before,
               const std::optional<std::string>& after, const core::Clock& clock) {
  return store::Audit(store::WithAuditUser(ctx, by.ID), q, by.Username, action, entity, id, before,
                      after, clock);
}

}  // namespace

Result<SavedConfig> SaveConfig(const core::Context& ctx, store::Q& db, const Actor& by, Config c,
                               const std::vector<std::string>& shiftNames,
                               const core::Clock& clock) {
  // Set before the checks, so the stored row and the audit entry name the actor, whatever the
  // caller put in c.
  c.UpdatedBy = by.Username;
  if (auto [f, msg] = c.Validate(shiftNames); !f.empty()) return model::Invalid(f, msg);
  if (auto m = store::GetMachine(ctx, db, c.MachineID); !m) return m.err();
  auto tags = Tags(ctx, db);
  if (!tags) return tags.err();
  std::map<int64_t, const TagOption*> byID;
  // The map points into *tags, which must stay alive and unchanged until the loop below is done.
  for (const TagOption& t : *tags) byID[t.ID] = &t;
  SavedConfig out;
  const std::tuple<int64_t, std::string_view, std::string_view> choices[] = {
      {c.RunningTagID, "runningTagId", "running tag"},
      {c.CountTagID, "countTagId", "count tag"},
      {c.RejectTagID, "rejectTagId", "reject tag"},
      {c.ReasonTagID, "reasonTagId", "reason tag"}};
  for (const auto& [tag, field, words] : choices) {
    // Only the reject and reason tags can be 0 here: Validate has already refused a running or
    // count tag of 0.
    if (tag == 0) continue;
    auto it = byID.find(tag);
    // Tags leaves out STRING tags, so a text tag is refused in the same way as an id that does not
    // exist.
    if (it == byID.end())
      return model::Invalid(std::string(field), "Choose a number or on/off tag that exists");
    if (!it->second->Logged)
      out.Warnings.push_back("The " + std::string(words) + " " + it->second->Machine + "." +
                             it->second->Name +
                             " is not logged in a data table, so OEE has no history for it. Add "
                             "it to a data table.");
  }
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    std::optional<std::string> before;
    // On a first save Get finds nothing and before stays empty; the entry then has only an after
    // part.
    if (auto old = Get(ctx, tx, c.MachineID)) before = core::JSONText(*old);
    if (kel::Err err = Put(ctx, tx, c)) return err;
    return audit(ctx, tx, by, "update", "oee_config", c.MachineID, before, core::JSONText(c),
                 clock);
  });
  if (e) return e;
  // Read back because Put and Get normalise: a c without planned shifts or reason codes comes back
  // with empty ones.
  auto stored = Get(ctx, db, c.MachineID);
  if (!stored) return stored.err();
  out.Stored = std::move(*stored);
  return out;
}

kel::Err RemoveConfig(const core::Context& ctx, store::Q& db, const Actor& by, int64_t machineID,
                      const core::Clock& clock) {
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Read before the delete, as the audit entry needs the old values.
    auto old = Get(ctx, tx, machineID);
    if (!old) return old.err();
    if (kel::Err err = Delete(ctx, tx, machineID)) return err;
    return audit(ctx, tx, by, "delete", "oee_config", machineID, core::JSONText(*old), std::nullopt,
                 clock);
  });
}

kel::Err SaveSettings(const core::Context& ctx, store::Q& db, const Actor& by, const Settings& s,
                      const core::Clock& clock) {
  if (auto [f, msg] = s.Validate(); !f.empty()) return model::Invalid(f, msg);
  // With nothing stored this is the 85/60 default pair, so the entry has a before part even on the
  // first change.
  const Settings before = GetSettings(ctx, db);
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err err = PutSettings(ctx, tx, s)) return err;
    // The thresholds belong to the plant and not to a machine, hence the id 0.
    return audit(ctx, tx, by, "update", "oee_settings", 0, core::JSONText(before),
                 core::JSONText(s), clock);
  });
}

}  // namespace kel::oee
