// Preventive maintenance plans: the plan records, their tidy-up and checks, the due state
// of their calendar, running-hours and counter triggers, and their storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

struct DueState {
  std::string State = "ok";  // ok, due_soon, due
  std::string Reason;        // "", calendar, hours, count
  std::optional<WallTime> NextDueAt;
  std::optional<double> HoursLeft;
  std::optional<double> CountLeft;
};
void WriteJSON(core::JsonWriter& w, const DueState& d);

struct Trigger {
  std::optional<int> IntervalN;
  std::optional<std::string> IntervalUnit;
  std::optional<double> RunHours;
  std::optional<double> CountLimit;
  int LeadDays = 0;
  std::optional<WallTime> LastDoneAt;  // none: no calendar date to count from
  double LeadHours = 0;
  double LeadCount = 0;
  double HoursUsed = 0;
  double CountUsed = 0;
  const date::time_zone* Loc = nullptr;  // none: the server's zone

  DueState Evaluate(WallTime now) const;
};

struct Plan {
  int64_t ID = 0;
  int64_t MachineID = 0;
  std::string MachineName;
  std::string Task;
  std::string Instructions;
  std::string Priority;
  bool Enabled = true;
  std::optional<int> IntervalN;
  std::optional<std::string> IntervalUnit;
  std::optional<double> RunHours;
  std::optional<int64_t> RunTagID;
  std::string RunTagName;
  std::optional<double> CountLimit;
  std::optional<int64_t> CountTagID;
  std::string CountTagName;
  int LeadDays = 0;
  double LeadHours = 0;
  double LeadCount = 0;
  std::optional<int64_t> AssignTo;
  std::string AssignToName;
  // The stored instants; one outside the server's range (another program wrote it) reads
  // as none, so the plan can still be read, changed and deleted.
  std::optional<WallTime> LastDoneAt;
  double HoursUsed = 0;
  double CountUsed = 0;
  std::optional<WallTime> UsageChecked;
  std::string UsageError;
  std::optional<WallTime> CreatedAt;
  std::optional<WallTime> UpdatedAt;
  DueState Due;
  std::optional<int64_t> OpenWorkOrderID;

  maintenance::Trigger Trigger() const;
};
void WriteJSON(core::JsonWriter& w, const Plan& p);

struct PlanInput {
  int64_t MachineID = 0;
  std::string Task;
  std::string Instructions;
  std::string Priority;
  std::optional<bool> Enabled;  // absent: true
  std::optional<int> IntervalCount;
  std::optional<std::string> IntervalUnit;
  std::optional<double> RunHours;
  std::optional<int64_t> RunTagID;
  std::optional<double> CountLimit;
  std::optional<int64_t> CountTagID;
  int LeadDays = 0;
  double LeadHours = 0;
  double LeadCount = 0;
  std::optional<int64_t> AssignTo;
  std::optional<WallTime> LastDoneAt;

  // Tidies the input, then checks it; the first failure is a VALIDATION_FAILED error.
  kel::Err Normalize(const core::Context& ctx, store::Q& q);
};
void WriteJSON(core::JsonWriter& w, const PlanInput& p);

bool ValidPriority(std::string_view p);
bool ValidUnit(std::string_view u);
// due 2, due_soon 1, anything else 0.
int StateRank(std::string_view state);

// n days, weeks or months on the local calendar date, keeping the wall-clock time; a day
// past the month's end carries into the next month. A time in a spring gap moves forward
// by the gap; a repeated one takes the earlier instant.
WallTime AddInterval(WallTime t, int n, std::string_view unit,
                     const date::time_zone* loc = nullptr);

// "No such user", or the message for a disabled user or a viewer, on field.
kel::Err CheckAssignee(const core::Context& ctx, store::Q& q, int64_t userID,
                       std::string_view field);

// All plans, or those of one machine when machineID > 0; never null.
Result<std::vector<Plan>> ListPlans(const core::Context& ctx, store::Q& q, int64_t machineID,
                                    const core::Clock& clock = core::RealClock());
kel::Err GetPlan(const core::Context& ctx, store::Q& q, int64_t id, Plan& out,
                 const core::Clock& clock = core::RealClock());
Result<int64_t> CreatePlan(const core::Context& ctx, store::Q& q, const PlanInput& in,
                           const core::Clock& clock = core::RealClock());
kel::Err UpdatePlan(const core::Context& ctx, store::Q& q, int64_t id, const PlanInput& in);
kel::Err DeletePlan(const core::Context& ctx, store::Q& q, int64_t id);
// A new cycle from at: usage 0, the usage check at the later of its value and at.
kel::Err RestartPlan(const core::Context& ctx, store::Q& q, int64_t id, WallTime at);

}  // namespace kel::maintenance
