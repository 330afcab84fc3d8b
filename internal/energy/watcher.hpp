// The service "energy": every few minutes it compares each meter's use so far today
// with its daily target, records the days that went over and sends one notice per
// meter and day.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/log.hpp"
#include "internal/energy/energy.hpp"

namespace kel::energy {

struct Watcher {
  store::Q* DB = nullptr;
  const date::time_zone* Loc = nullptr;  // none: the server's zone
  const core::Logger* Log = nullptr;     // none: nothing is logged
  core::Duration Every{0};               // 5 minutes when 0 or below
  // Sends one mail to all addresses; may be empty.
  std::function<kel::Err(const core::Context&, const std::vector<std::string>&,
                         std::string_view subject, std::string_view body)>
      Mail;
  // Hands a system notice to the notification rules; may be empty.
  std::function<void(std::string_view title, std::string_view body)> System;
  const core::Clock* Clock = &core::RealClock();

  // Checks at once, then on every tick, until ctx ends.
  void Run(const core::Context& ctx) const;
  // One pass over the meters for the day holding now.
  kel::Err Check(const core::Context& ctx, WallTime now) const;
};

struct TargetEvent {
  int64_t MeterID = 0;
  std::string MeterName;
  std::string Day;  // YYYY-MM-DD
  double Consumption = 0;
  double Target = 0;
  std::string Unit;
  bool Notified = false;
};
void WriteJSON(core::JsonWriter& w, const TargetEvent& e);

// Days on or after since (YYYY-MM-DD), latest first, then by meter name; at most 200.
Result<std::vector<TargetEvent>> RecentTargetEvents(const core::Context& ctx, store::Q& q,
                                                    std::string_view since);

}  // namespace kel::energy
