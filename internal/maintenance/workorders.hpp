// Work orders: preventive ones raised by the job from due plans, breakdowns raised by
// people; the records and their storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"

namespace date {
class time_zone;
}
namespace kel::store {
class Q;
}

namespace kel::maintenance {

using core::WallTime;

struct WorkOrder {
  int64_t ID = 0;
  std::optional<int64_t> MachineID;
  std::string MachineName;
  std::optional<int64_t> PlanID;
  std::string Title;
  std::string Kind;
  std::string Priority;
  std::string Status;
  std::string Reason;
  std::optional<int64_t> AssignedTo;
  std::string AssignedToName;
  std::optional<WallTime> DueAt;
  std::string Instructions;
  std::string Notes;
  std::string Remarks;
  std::optional<int> MinutesSpent;
  std::vector<std::string> SpareParts;
  std::string CreatedBy;
  // The stored instants; one outside the server's range (another program wrote it) reads
  // as none, so the order can still be read and changed.
  std::optional<WallTime> CreatedAt;
  std::optional<WallTime> UpdatedAt;
  std::optional<WallTime> StartedAt;
  std::optional<WallTime> CompletedAt;
  std::string CompletedBy;
  bool Overdue = false;  // at the read; not stored
  // Which of the instants a save writes did not read: saving keeps such a column as
  // stored while the order holds no value for it and was not cleared on purpose.
  struct {
    bool Due = false, Started = false, Completed = false;
  } Unread;
};
void WriteJSON(core::JsonWriter& w, const WorkOrder& o);

struct NewWorkOrder {
  int64_t MachineID = 0;
  std::optional<int64_t> PlanID;  // set by the server only
  std::string Title;
  std::string Kind;
  std::string Priority;
  std::string Reason;  // set by the server only
  std::optional<int64_t> AssignedTo;
  std::optional<WallTime> DueAt;
  std::string Instructions;  // set by the server only
  std::string Notes;
  std::string CreatedBy;  // set by the server only
};
// Only machineId, title, kind, priority, assignedTo, dueAt, notes.
void WriteJSON(core::JsonWriter& w, const NewWorkOrder& o);

struct WorkOrderFilter {
  std::vector<std::string> Statuses;
  int64_t MachineID = 0;
  int64_t PlanID = 0;
  std::string Kind;
  int64_t AssigneeID = 0;
  bool OverdueOnly = false;
  WallTime From{};
  WallTime To{};
  int Limit = 0;  // outside 1 to 2000: 2000
};

struct PeriodCount {
  WallTime Start{};
  std::string Label;
  int Raised = 0, Done = 0, DoneLate = 0, Overdue = 0, Cancel = 0, Minutes = 0;
};
void WriteJSON(core::JsonWriter& w, const PeriodCount& c);

bool ValidStatus(std::string_view s);
bool Closed(std::string_view status);
bool Overdue(std::string_view status, const std::optional<WallTime>& due, WallTime now);
// To open from any other status, to in_progress from open, to done or cancelled from an
// open one; never to the same status.
bool CanMove(std::string_view from, std::string_view to);

Result<std::vector<WorkOrder>> ListWorkOrders(const core::Context& ctx, store::Q& q,
                                              const WorkOrderFilter& f,
                                              const core::Clock& clock = core::RealClock());
kel::Err GetWorkOrder(const core::Context& ctx, store::Q& q, int64_t id, bool forUpdate,
                      WorkOrder& out, const core::Clock& clock = core::RealClock());
// machineId "No such machine" when there is none; a second open order of one plan is
// the unique index's violation.
Result<int64_t> CreateWorkOrder(const core::Context& ctx, store::Q& q, const NewWorkOrder& n);
kel::Err SaveWorkOrder(const core::Context& ctx, store::Q& q, const WorkOrder& o);
// Orders per local day, week or month of their due time (the creation time when undated)
// in [from, to); machineID 0: all machines. Periods without orders are left out.
Result<std::vector<PeriodCount>> Summary(const core::Context& ctx, store::Q& q,
                                         std::string_view bucket, WallTime from, WallTime to,
                                         int64_t machineID, const date::time_zone* loc = nullptr,
                                         const core::Clock& clock = core::RealClock());

}  // namespace kel::maintenance
