// The service "maintenance": every few minutes it measures the running hours and counts
// of the enabled plans from logged history, raises a preventive work order for each plan
// that is due or due soon, and announces work orders that passed their due time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/log.hpp"
#include "internal/maintenance/plans.hpp"

namespace kel::store {
class Q;
}

namespace kel::maintenance {

// The longest span one history load covers, and the most spans per plan and tick: a
// plan far behind catches up over a few ticks instead of failing on a huge span.
inline constexpr core::Duration kUsageSpan = std::chrono::hours(24);
inline constexpr int kUsageSpans = 30;

struct Job {
  store::Q* DB = nullptr;             // the pool; must begin transactions
  const core::Logger* Log = nullptr;  // none: nothing is logged
  // Hands a maintenance notice to the notification rules; may be empty.
  std::function<void(std::string_view title, std::string_view body)> Notify;
  core::Duration Every{0};  // 5 minutes when 0 or below
  const core::Clock* Clock = &core::RealClock();
  const date::time_zone* Loc = nullptr;  // none: the server's zone

  void Run(const core::Context& ctx) const;
  kel::Err Tick(const core::Context& ctx, WallTime now) const;

  kel::Err addUsage(const core::Context& ctx, Plan& p, WallTime now) const;
  kel::Err saveUsage(const core::Context& ctx, Plan& p, WallTime checked, std::string errText,
                     double hours, double count) const;
  kel::Err raise(const core::Context& ctx, const Plan& p) const;
  kel::Err overdue(const core::Context& ctx, WallTime now) const;
};

// How far the plan has run, for the notice.
std::string describe(std::string_view reason, const Plan& p);

}  // namespace kel::maintenance
