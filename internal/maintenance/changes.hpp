// The maintenance changes, each one function: its checks, one transaction with the
// writes and the audit entry. A refusal is an error value (a core::Error, or the store's
// errors) that rolls the transaction back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/maintenance/plans.hpp"
#include "internal/maintenance/workorders.hpp"
#include "internal/store/db.hpp"

namespace kel::maintenance {

// Who changes. An operator raises breakdowns and works on their own or unclaimed orders;
// supervisors and administrators change anything.
struct Actor {
  int64_t ID = 0;
  std::string Username;
  bool Operator = false;
};

// ---- plans ----

// The stored plan after each change.
Result<Plan> AddPlan(const core::Context& ctx, store::Q& db, const Actor& by, PlanInput in,
                     const core::Clock& clock);
Result<Plan> ChangePlan(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                        PlanInput in, const core::Clock& clock);
kel::Err RemovePlan(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                    const core::Clock& clock);

// ---- work orders ----

// Trims and defaults n (kind breakdown; priority medium for preventive, else high),
// checks it and raises it; the stored order.
Result<WorkOrder> RaiseWorkOrder(const core::Context& ctx, store::Q& db, const Actor& by,
                                 NewWorkOrder n, const core::Clock& clock);

// A change of a work order; absent keys are none.
struct WorkOrderChange {
  std::optional<std::string> title, priority, status, notes, remarks;
  std::optional<int64_t> assignedTo, minutesSpent;
  bool unassign = false, clearDue = false;
  std::optional<core::WallTime> dueAt;
  std::optional<std::vector<std::string>> spareParts;
};
// Applies c under the order's lock; finishing a preventive order starts its plan's next
// cycle. The stored order.
Result<WorkOrder> ChangeWorkOrder(const core::Context& ctx, store::Q& db, const Actor& by,
                                  int64_t id, const WorkOrderChange& c, const core::Clock& clock);

// The audit entry of a CSV export of rows work orders.
kel::Err AuditWorkOrderExport(const core::Context& ctx, store::Q& db, const Actor& by, size_t rows);

}  // namespace kel::maintenance
