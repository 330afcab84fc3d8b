// The alarm engine's part of the run: the engine over the pool, the live cache and the
// catalog, its signal for the API server, and the alarm routes.
#pragma once

#include <memory>

#include "internal/alarms/engine.hpp"
#include "internal/api/alarms/alarms.hpp"
#include "internal/api/api.hpp"
#include "internal/app/state.hpp"

namespace kel::app {

// machineChanged of the API server tells the engine through this.
class AlarmSignal final : public api::AlarmDefsSignal {
 public:
  explicit AlarmSignal(alarms::Engine& e) : e_(e) {}
  void DefsChanged() override { e_.DefsChanged(); }

 private:
  alarms::Engine& e_;
};

struct alarmState {
  std::unique_ptr<alarms::Engine> engine;
  std::unique_ptr<AlarmSignal> signal;
  std::unique_ptr<api::AlarmRoutes> routes;
};

// After the catalog: the engine and its first load ("load alarms: ...").
Err StartAlarms(const StepEnv& env, runState& s);
// After the API server and its hub: the change callback to the hub, the alarm routes,
// the alarm audio settings, and the managed service "alarms".
Err WireAlarms(const StepEnv& env, runState& s);

}  // namespace kel::app
