// The running server's state for two readers: the open health check (every figure for a
// signed-in administrator, only the overall state for anyone else) and a scraper on
// this PC that reads the metrics text. Both come from one gathering step,
// collectHealth, which the diagnostics views share.
//
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/channel.hpp"
#include "internal/api/http.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/router.hpp"
#include "internal/broker/payload.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/json.hpp"
#include "internal/live/live.hpp"

namespace kel::services {
class Manager;
}
namespace kel::sysinfo {
class SystemSource;
}

namespace kel::api {

class RouteSet;

// --- What the health check reads of sources that may be absent ---------------------

// One data table's logging. JSON: id, name, status, rowsWritten, lastInsert (null
// before the first insert), lastError (left out when empty).
struct TableStatus {
  int64_t id = 0;
  std::string name;
  std::string status;  // "logging", "no_columns", "error" or "disabled"
  int64_t rowsWritten = 0;
  std::optional<core::WallTime> lastInsert;
  std::string lastError;
};

// The outage buffer of the table writers. JSON keys are the field names.
struct BufferHealth {
  int64_t bytes = 0;
  int64_t rows = 0;
  int64_t batches = 0;
  int64_t pendingRows = 0;  // waiting in memory
  int64_t droppedRows = 0;
  int64_t spilledRows = 0;
};

// The data-table manager. Each call takes and releases its own lock.
class HealthTables {
 public:
  virtual ~HealthTables() = default;
  virtual std::vector<TableStatus> Status() const = 0;
  // None when the manager runs without a buffer.
  virtual std::optional<BufferHealth> Buffer() const = 0;
  // Logging is paused because the disk is almost full.
  virtual bool Paused() const = 0;
};

// An active momentary hold. JSON: holdId, user, tag, since (last heartbeat), deadline.
struct HoldInfo {
  std::string holdId;
  std::string user;  // user name
  std::string tag;   // tag path
  core::WallTime since{};
  core::WallTime deadline{};
};

// The write service as the health check reads it. Thread-safe.
class HealthWrites {
 public:
  virtual ~HealthWrites() = default;
  // Ordered by hold id.
  virtual std::vector<HoldInfo> Holds() = 0;
  // Ordered by tag id.
  virtual std::vector<ReleaseFailure> ReleaseFailures() = 0;
  // The administrators' writes switch.
  virtual bool Enabled() = 0;
};

struct HealthDeps {
  Server* server = nullptr;  // required: sessions, clock, start time, logger
  BuildInfo build;
  std::string site;  // the configured site name
  // The site name of the runtime settings; none, or an empty (blank) answer, falls
  // back to site.
  std::function<std::string()> siteName;
  store::Store* store = nullptr;
  const live::Cache* cache = nullptr;
  std::function<broker::Health()> broker;  // none: the server runs without a broker
  const Hub* hub = nullptr;
  const services::Manager* services = nullptr;
  const HealthTables* tables = nullptr;
  HealthWrites* writes = nullptr;
  std::string dataDir;                      // empty: not known, no disk figures
  sysinfo::SystemSource* system = nullptr;  // none: this machine
  std::function<uint64_t()> panics;         // none: the process's count of recovered faults
};

// --- The health record ----------------------------------------------------------

struct DiskHealth {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;  // free to the server process
  double usedPercent = 0;
};

// JSON keys in field order: status, site, build, uptimeSeconds, serverTime (local
// zone), database, broker (left out when absent), machines, tables, buffer (left out
// when absent), holds, releaseFailed (left out when empty), loggingPaused (left out when
// false), wsClients, writesEnabled, disk (left out when absent: totalBytes, freeBytes,
// usedPercent), memMb, failedLoginsLastHour, warnings. Lists are [] when empty.
struct HealthResponse {
  std::string status = "ok";  // "ok", "warning" or "degraded"
  std::string site;
  BuildInfo build;
  int64_t uptimeSeconds = 0;
  core::WallTime serverTime{};
  std::string database = "ok";  // "ok" or "error"
  std::optional<broker::Health> broker;
  std::vector<live::Status> machines;
  std::vector<TableStatus> tables;
  std::optional<BufferHealth> buffer;
  std::vector<HoldInfo> holds;
  std::vector<ReleaseFailure> releaseFailed;
  bool loggingPaused = false;
  int64_t wsClients = 0;
  bool writesEnabled = false;
  std::optional<DiskHealth> disk;
  double memMb = 0;
  int64_t failedLogins = 0;
  std::vector<std::string> warnings;
};

void WriteJSON(core::JsonWriter& j, const HealthResponse& h);
// The answer for everyone but administrators: status, build, database, serverTime.
void WriteShortHealth(core::JsonWriter& j, const HealthResponse& h);
// The metrics text (exposition format 0.0.4), every line ending in a line feed.
std::string MetricsText(const HealthResponse& h);

// The labels people see for managed-service ids.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 14> serviceLabels = {{
    {"polling", "Data collection"},
    {"logging", "Data logging"},
    {"alarms", "Alarms"},
    {"notifications", "Notifications"},
    {"reports", "Scheduled reports"},
    {"backups", "Database backups"},
    {"retention", "Data retention"},
    {"rollups", "Hourly summaries"},
    {"recipes", "Recipe monitoring"},
    {"updates", "Software updates"},
    {"maintenance", "Maintenance plans"},
    {"energy", "Energy monitoring"},
    {"control", "Control"},
    {"all", "All services"},
}};
// The label of id, or id itself when the table has none.
std::string_view serviceLabel(std::string_view id);

// --- The routes -------------------------------------------------------------------

// Borrows everything in its deps; safe from any number of request tasks (it holds no
// state of its own).
class HealthRoutes {
 public:
  explicit HealthRoutes(HealthDeps deps);

  // Never fails: what cannot be read is left empty or out, and reported as a warning
  // where that matters. The database ping and the failed sign-in count share a
  // 2-second deadline.
  HealthResponse collectHealth(const core::Context& ctx) const;

  // GET /health: the whole record for an administrator who need not change the
  // password, the short answer for anyone else; 200 in every state.
  void health(Response& w, Request& r);
  // GET /metrics behind localOnly.
  void metrics(Response& w, Request& r) const;

  // health and metrics.
  void Register(RouteSet& s);

 private:
  HealthDeps d_;
};

}  // namespace kel::api
