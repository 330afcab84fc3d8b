// The changes of the machine configuration, each one function: its checks, one
// transaction with the writes and the audit entry. A refusal is an error value (a
// core::Error, model::Errors or the store's errors) that rolls the transaction back.
// Callers announce a change to the rest of the server only after it returns.
//
// Audit entries name the user given here; the account id comes with ctx
// (store::WithAuditUser), as the API's session puts it there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/model/model.hpp"
#include "internal/simhost/host.hpp"
#include "internal/store/db.hpp"

namespace kel::driver {
class Registry;
}

namespace kel::machines {

// Widens data-table columns to the changed types of these tags, inside the replace
// transaction; a refusal rolls the replace back. Empty: nothing to widen.
using TagTypeSync =
    std::function<kel::Err(const core::Context& ctx, store::Tx& tx, std::string_view user,
                           const std::vector<int64_t>& tagIDs)>;

// A stored machine and the warnings of its save.
struct Saved {
  model::Machine Machine;
  std::vector<std::string> Warnings;  // other machines at the same TCP address
};

// ---- connected machines (drivers: the build's; none: no protocol is available) ----

// Checks a new connected machine (internal ones are refused: they are made on a
// simulated device) and stores it.
Result<Saved> CreateMachine(const core::Context& ctx, store::Q& db, std::string_view user,
                            const driver::Registry* drivers, model::Machine m);
// Changes the own fields of stored (as the caller read it, before the request) to m's;
// protocol, the simulated mark and a simulated machine's address stay stored's, and a
// secret setting m leaves empty is kept on the same target.
Result<Saved> UpdateMachine(const core::Context& ctx, store::Q& db, std::string_view user,
                            const driver::Registry* drivers, const model::Machine& stored,
                            model::Machine m);
// Replaces the groups and tags of stored (as the caller read it) with groups; a tag a
// data table logs is refused unless deleteOutside. The stored machine after.
Result<model::Machine> ReplaceConfig(const core::Context& ctx, store::Q& db, std::string_view user,
                                     const driver::Registry* drivers, const model::Machine& stored,
                                     std::vector<model::Group> groups, bool deleteOutside,
                                     const TagTypeSync& syncTagTypes);

// A deleted machine as it was, and the data tables that logged one of its tags.
struct Deleted {
  model::Machine Machine;
  std::vector<int64_t> Tables;
};
Result<Deleted> DeleteMachine(const core::Context& ctx, store::Q& db, std::string_view user,
                              int64_t id, bool detachFromTables);
// Switches the machine on or off; the stored machine after.
Result<model::Machine> SetEnabled(const core::Context& ctx, store::Q& db, std::string_view user,
                                  int64_t id, bool on);

// ---- simulated and internal machines ----

// Starts the device a new simulated machine runs on.
using LaunchFunc = std::function<Result<simhost::Launched>()>;

// Stores m on a device launched for it: the launched port goes into m, the machine and
// its audit entry are written in one transaction, and only after the commit is the
// device adopted. Any failure closes the device. m is not checked here.
Result<model::Machine> StoreSimulated(const core::Context& ctx, store::Q& db, std::string_view user,
                                      const LaunchFunc& launch, model::Machine m);

// A new simulated Modbus machine (or, Internal, a machine of internal tags) as asked.
struct SimulatedRequest {
  std::string Name;
  std::optional<int64_t> LineID;
  int64_t ScanMs = 0;  // 0: the default
  bool Internal = false;
  std::vector<model::Tag> Tags;  // the internal machine's tags
};
// Makes, checks and stores the machine on a device sim launches for it; sim none (or,
// for a simulated machine, turned off) is NOT_SUPPORTED.
Result<model::Machine> CreateSimulated(const core::Context& ctx, store::Q& db,
                                       std::string_view user, simhost::Simulator* sim,
                                       SimulatedRequest req);

// "This machine is not simulated by this server."
extern const std::string_view kNotSimulated;

// Sets the run control of a simulated machine and audits it; a machine sim does not
// run is NOT_FOUND kNotSimulated. The control stands when its audit entry fails (logged on log).
Result<model::SimControl> ControlSimulation(const core::Context& ctx, store::Q& db,
                                            std::string_view user, simhost::Simulator& sim,
                                            int64_t id, model::SimControl c,
                                            const core::Logger& log);

// ---- production lines ----

Result<model::Line> CreateLine(const core::Context& ctx, store::Q& db, std::string_view user,
                               const model::Line& l);
// A changed line and the machines on it (their views carry its name and slug).
struct LineChange {
  model::Line Line;
  std::vector<int64_t> Machines;
};
Result<LineChange> UpdateLine(const core::Context& ctx, store::Q& db, std::string_view user,
                              const model::Line& l);
// Deletes the line; its machines stay, without a line. The ids of those machines.
Result<std::vector<int64_t>> DeleteLine(const core::Context& ctx, store::Q& db,
                                        std::string_view user, int64_t id);

// ---- network discovery ----

// The audit entry of a scan of subnet (addresses hosts), written before any probe
// leaves the server.
kel::Err AuditDiscovery(const core::Context& ctx, store::Q& db, int64_t userID,
                        std::string_view username, std::string_view subnet, size_t addresses,
                        const core::Clock& clock);

}  // namespace kel::machines
