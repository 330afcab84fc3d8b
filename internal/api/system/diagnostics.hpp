// The system diagnostics record and its parts: gathered over the health record with
// the resource monitor's figures, the database figures and the problem rules; shared
// with the health report and the support bundle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/health.hpp"
#include "internal/api/remoterules.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/services/monitor.hpp"
#include "internal/services/services.hpp"
#include "internal/store/events.hpp"

namespace kel::core {
class JsonWriter;
}
namespace kel::platform::pdf {
class Writer;
}

namespace kel::api {

// One finding. JSON: id, severity, count/of/percent (left out when 0), names (left out
// when empty; at most five).
struct problem {
  std::string id;
  std::string severity;  // "critical" or "warning"
  int64_t count = 0;
  int64_t of = 0;
  double percent = 0;
  std::vector<std::string> names;
};

struct appUsage {
  double cpuPercent = 0;
  uint64_t memBytes = 0;
  double memPercent = 0;
  int64_t storageBytes = 0;
};

// JSON: tasks, heapBytes, sysBytes, gcCount, panics, bufferRows, bufferBytes.
struct runtimeFigures {
  int64_t tasks = 1;
  uint64_t heapBytes = 0;
  uint64_t sysBytes = 0;
  uint32_t gcCount = 0;
  int64_t panics = 0;
  int64_t bufferRows = 0;
  int64_t bufferBytes = 0;
};

struct tableSize {
  std::string name;
  int64_t bytes = 0;
  int64_t rows = 0;
};

// JSON: status, sizeBytes, connections, maxConnections, poolInUse, poolMax, tables.
struct databaseFigures {
  std::string status = "ok";
  int64_t sizeBytes = 0;
  int64_t connections = 0;
  int64_t maxConnections = 0;
  int32_t poolInUse = 0;
  int32_t poolMax = 0;
  std::vector<tableSize> tables;
};

struct connectionFigures {
  int64_t browsers = 0;
  int64_t sessions = 0;
  int64_t mqttClients = 0;
};

// A managed service's row (or the control switch's) with stoppable, always true.
struct serviceView {
  services::Status status;
  bool stoppable = true;
};

struct diagnosticsResponse {
  std::string status = "ok";
  std::string server;
  BuildInfo build;
  core::WallTime startedAt{};
  int64_t uptimeSeconds = 0;
  core::WallTime serverTime{};
  std::vector<problem> problems;
  appUsage app;
  std::vector<services::Component> components;
  std::vector<services::Point> history;
  std::vector<services::Folder> folders;
  runtimeFigures runtime;
  databaseFigures database;
  connectionFigures connections;
  std::vector<serviceView> services;
  bool canRestart = false;
  std::optional<RemoteStatus> remoteAccess;  // none: no remote-access client
};

void WriteJSON(core::JsonWriter& w, const diagnosticsResponse& d);
void WriteJSON(core::JsonWriter& w, const std::vector<serviceView>& views);
void WriteJSON(core::JsonWriter& w, const std::vector<problem>& problems);
void WriteJSON(core::JsonWriter& w, const appUsage& a);
void WriteJSON(core::JsonWriter& w, const databaseFigures& db);

// What findProblems reads.
struct problemInputs {
  const HealthResponse* health = nullptr;  // required
  const std::vector<serviceView>* services = nullptr;
  const std::vector<live::Value>* values = nullptr;  // the live cache's tag values
  appUsage app;
  std::vector<services::Point> history;
  databaseFigures database;
  std::vector<std::string> stuckRecipes;
  uint64_t panics = 0;
};

// The fifteen rules in order, one problem each at most; then critical ones first.
std::vector<problem> findProblems(const problemInputs& in);

// --- The server's log -----------------------------------------------------------

// One record. JSON: time, level, msg, fields (the record's other keys as JSON, left
// out when none).
struct logLine {
  std::string time;
  std::string level;
  std::string msg;
  std::string fields;  // a JSON object, or empty
};
void WriteJSON(core::JsonWriter& w, const logLine& l);

// DEBUG 0, INFO 1, WARN 2, ERROR 3; anything else 0.
int levelSeverity(std::string_view level);

// The newest lines of one file, newest first: the last 8 MiB, at least level, holding
// q (lower case) when it is not empty, at most limit lines. A missing file gives none.
Result<std::vector<logLine>> readLogTail(const std::string& path, std::string_view level,
                                         std::string_view q, size_t limit);
// The live file, topped up from the newest rotated one (base-<stamp>.ext).
Result<std::vector<logLine>> readLogs(const std::string& path, std::string_view level,
                                      std::string_view q, size_t limit);

// --- The health report and the bundle -------------------------------------------

// The report period: [from, to] and the level word ("" all lines, "WARN" or "ERROR").
struct diagPeriod {
  core::WallTime from{};
  core::WallTime to{};
  std::string level;
};
// "" for all lines, "WARN" or "ERROR"; false for any other text (trimmed, any case).
std::pair<std::string, bool> diagLevel(std::string_view text);
// "all", "warn" or "error" of a level word.
std::string_view levelName(std::string_view word);

struct diagReport {
  core::WallTime generatedAt{};
  core::WallTime from{};
  core::WallTime to{};
  std::string level;  // all, warn or error
  std::string server;
  BuildInfo build;
  core::WallTime startedAt{};
  int64_t uptimeSeconds = 0;
  std::string status;
  std::vector<problem> problems;
  appUsage app;
  databaseFigures database;
  std::vector<serviceView> services;
  std::vector<services::Point> metrics;
  std::vector<store::SystemEvent> events;
  std::vector<logLine> logs;
  bool logsTruncated = false;
  std::vector<services::Component> components;
};
// Instants in the server's local zone.
void WriteJSON(core::JsonWriter& w, const diagReport& d);
// The report drawn as an A4 PDF document.
Result<std::string> PDF(const diagReport& d);
// The drawing itself, into a fresh portrait writer (tests record it).
void drawReport(platform::pdf::Writer& w, const diagReport& d);

// An instant in the local zone as RFC 3339 with exactly three fraction digits.
std::string logTime(core::WallTime t);

// One readable record of a log file: the time text, level, message, fields (a JSON
// object, keys in byte order, values as written; empty when none) and its instant.
using logVisitor = std::function<void(std::string time, std::string level, std::string msg,
                                      std::string fields, core::WallTime at)>;
// Whether a record of that level and instant is wanted; the visitor sees only those.
using logFilter = std::function<bool(std::string_view level, core::WallTime at)>;
// Reads a JSON log file line by line; a missing file gives nothing. A line over 4 MiB
// and an incomplete last line are skipped.
kel::Err scanLogFile(const std::string& path, const logVisitor& visit, const logFilter& want = {});

struct logRange {
  std::vector<logLine> lines;  // newest first
  bool truncated = false;
};
// The records of the log file at path and its rotated files within [from, to] at least
// at level, at most max of them (and at most 64 MiB of text): the newest.
Result<logRange> readLogRange(const std::string& path, size_t max, core::WallTime from,
                              core::WallTime to, std::string_view level);

// Helpers of the PDF, shared with its tests.
std::string problemText(const problem& p);
std::string fmtUptime(int64_t seconds);
std::string fmtBytes(double bytes);
struct metricStats {
  double cpuAvg = 0, cpuMax = 0, memAvg = 0, memMax = 0;
};
metricStats statsOf(const std::vector<services::Point>& points);

}  // namespace kel::api
