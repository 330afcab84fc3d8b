// The data-logging steps of the server: the outage buffer, the logging manager with its
// health view, the services "logging", "rollups" and "retention", and what the disk
// guard and the system tags reach of them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/app/state.hpp"

namespace kel::tablelog {
class Buffer;
class Manager;
class Pool;
}  // namespace kel::tablelog
namespace kel::retention {
class Job;
struct RollupJob;
}  // namespace kel::retention
namespace kel::api {
class HealthTables;
}

namespace kel::app {

struct loggingState {
  loggingState();
  ~loggingState();
  std::unique_ptr<tablelog::Buffer> buffer;
  std::unique_ptr<tablelog::Pool> db;
  std::unique_ptr<tablelog::Manager> manager;
  std::unique_ptr<api::HealthTables> health;
  std::unique_ptr<retention::RollupJob> rollups;
  std::unique_ptr<retention::Job> retention;
};

// 24, 26. Opens buffer.db in the data folder (a failure ends the start) and builds the
// logging manager in the server's zone with the shift rule of the settings; at the end
// the service manager is closed (so "logging" has flushed), "table writers flushed" is
// logged and the buffer closed.
Err StartLogging(const StepEnv& env, runState& s);
// Registers "logging" (attaching the manager to the data-table and machine routes while
// it runs), "rollups" and "retention". Needs the data tables and machines areas.
Err StartLoggingServices(const StepEnv& env, runState& s);

// For the disk guard and the system tags; empty functions while no manager exists.
std::function<void(bool)> LoggingPause(runState& s);
std::function<int64_t()> LoggingBufferRows(runState& s);
// Whether the disk guard has data-table logging paused; empty without the manager.
std::function<bool()> LoggingPaused(runState& s);
std::function<Err(const core::Context&)> EarlyRetention(runState& s);
// The health report's view of the manager; null while none exists.
const api::HealthTables* LoggingHealth(const runState& s);

// The archive folder of the retention pass: root when the "backup" setting's field
// archive is not false (absent, unreadable or not a boolean count as on), else none.
std::string ArchiveDirOf(const core::Context& ctx, store::Q& q, const std::string& root);

}  // namespace kel::app
