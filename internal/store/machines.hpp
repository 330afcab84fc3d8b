// Machines with their register groups and tags in the store: reading them (secret
// settings opened with the machine-settings box), creating, editing and deleting them,
// the guards for tags that data tables log or published pages write, and replacing a
// machine's whole register layout. Every function takes the caller's Context and Q; the
// writers never begin or commit a transaction themselves, their callers run each one
// inside a transaction so that a refusal half-way leaves nothing behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/model/model.hpp"
#include "internal/store/db.hpp"

namespace kel::store {

// Builds the box that seals secret machine settings from the server's session secret;
// an empty secret removes it. Called once at start before any other store use; safe
// against concurrent readers all the same.
void SetMachineSecretKey(std::string_view secret);

// A sealed setting of a machine that cannot be opened (no box, damaged, or sealed under
// another server secret): "machine <name>, setting <key>: <cause>", cause reachable.
struct SettingUnreadable final : ErrorValue {
  int64_t MachineID = 0;
  std::string Machine;
  std::string Key;
  kel::Err Cause;

  SettingUnreadable(int64_t id, std::string machine, std::string key, kel::Err cause)
      : MachineID(id), Machine(std::move(machine)), Key(std::move(key)), Cause(std::move(cause)) {}
  std::string Text() const override;
  kel::Err Unwrap() const override { return Cause; }
};

// A machine of the machine list: its own fields (no groups loaded) and its tag count.
struct MachineSummary : model::Machine {
  int64_t TagCount = 0;
  // The text of SettingUnreadable when a sealed setting of this machine cannot be
  // opened; that setting is then left out of Settings. Empty when all settings read.
  std::string SettingsError;
};
// The machine's JSON (groups []) followed by "tagCount", and "settingsError" when set.
void WriteJSON(core::JsonWriter& w, const MachineSummary& m);

// A machine the simulator host runs a simulated device for.
struct SimulatedMachine {
  int64_t ID = 0;
  std::string Name;
  int64_t Port = 0;
  bool Internal = false;
};

// An enabled machine left out of ListEnabledMachines because a stored secret of it
// cannot be opened; Err is a SettingUnreadable.
struct UnreadableMachine {
  int64_t ID = 0;
  std::string Name;
  kel::Err Err;
};

struct EnabledMachines {
  std::vector<model::Machine> Machines;  // full machines, ascending id
  std::vector<UnreadableMachine> Unreadable;
};

// The machine with its groups and tags; NotFound() when there is no such row.
Result<model::Machine> GetMachine(const core::Context& ctx, Q& q, int64_t id);
// Machines by lower-case name: those without a line when unassignedOnly (lineID then
// ignored), else those of lineID when given, else all.
Result<std::vector<MachineSummary>> ListMachines(const core::Context& ctx, Q& q,
                                                 std::optional<int64_t> lineID,
                                                 bool unassignedOnly);
// Every enabled machine in full, ascending id. A machine whose stored secret cannot be
// opened does not hold up the others: it is reported in Unreadable instead (callers log
// it); any other failure fails the call.
Result<EnabledMachines> ListEnabledMachines(const core::Context& ctx, Q& q);
// Whether no machine other than ignoreID has this name, ignoring case.
Result<bool> NameAvailable(const core::Context& ctx, Q& q, std::string_view name, int64_t ignoreID);
// Names (in name order) of the other machines with the same ip text, port and unit id.
Result<std::vector<std::string>> SameEndpoint(const core::Context& ctx, Q& q,
                                              const model::Machine& m);
// Machines with the simulated flag, in id order.
Result<std::vector<SimulatedMachine>> ListSimulatedMachines(const core::Context& ctx, Q& q);
// Seals secret settings that older versions stored in plain; the number of machines
// rewritten (0 without a box).
Result<int64_t> SealMachineSecrets(const core::Context& ctx, Q& q);

// Inserts the machine with its groups (sort orders 0, 1, 2 ... in list order) and tags;
// the new id.
Result<int64_t> CreateMachine(const core::Context& ctx, Q& q, const model::Machine& m);
// Writes the machine's own fields (not protocol, simulated, internal, groups or tags)
// to the row of m.ID; NotFound() when there is none.
kel::Err UpdateMachineFields(const core::Context& ctx, Q& q, const model::Machine& m);
// Deletes the machine and its tags. Refused while a published page writes one of its
// tags, and (unless force) while a data table logs one; force detaches those columns.
kel::Err DeleteMachine(const core::Context& ctx, Q& q, int64_t id, bool force);

// A tag and the sorted, distinct names of the data tables with a column for it.
struct TagUse {
  int64_t TagID = 0;
  std::string TagName;
  std::vector<std::string> Tables;
};
void WriteJSON(core::JsonWriter& w, const TagUse& u);

// One allowed write of a published page on a tag.
struct PageWriteUse {
  int64_t TagID = 0;
  std::string TagName;
  int64_t PageID = 0;
  std::string PageName;
  std::string ComponentID;
  std::string Op;
  std::string Constraints;  // JSON object of the write's limits; not serialised
};
void WriteJSON(core::JsonWriter& w, const PageWriteUse& u);

// The tags among ids that a data-table column (active or not) refers to, by tag name.
Result<std::vector<TagUse>> TagsInUse(const core::Context& ctx, Q& q,
                                      const std::vector<int64_t>& ids);
// The allowed writes of pages on these tags, by page name, then component id.
Result<std::vector<PageWriteUse>> PageWritesForTags(const core::Context& ctx, Q& q,
                                                    const std::vector<int64_t>& ids);

// A tag that a layout replacement would drop because it lies outside its group.
struct OutsideTag {
  int64_t TagID = 0;
  std::string TagName;
  int64_t Address = 0;  // stored form
};
void WriteJSON(core::JsonWriter& w, const OutsideTag& t);

// Saves the machine's whole register layout: groups and tags with an id keep it (and
// everything that refers to them), id 0 is new, current ones left out are deleted.
// Addresses are in the stored form and already validated by the model. Refusals
// (Conflict): ids of another machine, tags outside their group without confirm, removed
// tags that a data table logs, published page writes the new layout would break, tag
// names that end up equal ignoring case. tx must be the caller's transaction: the
// machine row stays locked until it ends, and a refusal leaves the caller to roll back.
kel::Err ReplaceConfig(const core::Context& ctx, Tx& tx, int64_t machineID,
                       const std::vector<model::Group>& groups, bool confirm);

}  // namespace kel::store
