// The administrators' system area: the runtime settings and the generic settings
// rows, the help page's contact block for every signed-in user, and the system
// diagnostics page (services, restart, system events and the log).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/api/system/diagnostics.hpp"

namespace kel::store {
class Pool;
}
namespace kel::live {
class Cache;
}
namespace kel::platform::zipstream {
class Writer;
}

namespace kel::api {

class RouteSet;

// Takes the requesting user's name; the application then stops and exits so that its
// service manager starts it again.
using RestartHook = std::function<void(std::string user)>;

// What the diagnostics page reads; any part may be absent.
struct DiagnosticsDeps {
  const HealthRoutes* health = nullptr;  // required for the record
  services::Manager* services = nullptr;
  services::Recorder* recorder = nullptr;
  const services::Monitor* monitor = nullptr;
  const live::Cache* cache = nullptr;
  std::string logPath;  // the live log file
  RestartHook restart;  // none: the server cannot restart itself
  // The remote-access tunnel's state; none: remote access is not configured.
  std::function<RemoteStatus()> remote;
  // The names of the recipes whose machines have been away from their values for at
  // least the given time; none: no recipe monitor.
  std::function<std::vector<std::string>(core::WallTime now, core::Duration)> stuck;
  std::function<uint64_t()> panics;                   // none: core::Panics
  std::function<std::optional<uint64_t>()> totalMem;  // none: this machine's
  std::function<runtimeFigures()> runtime;            // none: this process's
  // Adds the application's files to the support bundle; none: nothing more.
  std::function<kel::Err(platform::zipstream::Writer&)> bundle;
};

struct SystemDeps {
  store::Pool* db = nullptr;
  // The computer's name; none: gethostname.
  std::function<std::string()> hostname;
  DiagnosticsDeps diag;
};

class SystemRoutes {
 public:
  // srv and everything in deps must outlive the value.
  SystemRoutes(Server& srv, SystemDeps deps);

  // getRuntimeSettings, putRuntimeSettings, getSetting, putSetting, help, and the
  // diagnostics routes.
  void Register(RouteSet& s);

  // --- Diagnostics (diagnostics.cpp) ---
  // Never fails: what cannot be read stays 0 or empty.
  diagnosticsResponse collectDiagnostics(const core::Context& ctx) const;
  databaseFigures dbFigures(const core::Context& ctx, std::string_view status) const;
  std::vector<serviceView> serviceViews() const;
  // Stores and applies the writes switch; nothing when it is already so.
  kel::Err setControl(const core::Context& ctx, bool on, int64_t userID, std::string_view user);

  void systemDiagnostics(Response& w, Request& r);
  void serviceAction(Response& w, Request& r);
  void restartServer(Response& w, Request& r);
  void systemEvents(Response& w, Request& r);
  void systemLogs(Response& w, Request& r);

  // --- The health report and the bundle (diagnostics_export.cpp) ---
  // Reads from, to and level; false when it has answered the refusal.
  bool diagRangeParams(Response& w, const Request& r, diagPeriod& p) const;
  Result<diagReport> buildDiagReport(const core::Context& ctx, const diagPeriod& p) const;
  void diagnosticsReport(Response& w, Request& r);
  void diagnostics(Response& w, Request& r);

  void getRuntimeSettings(Response& w, Request& r);
  void putRuntimeSettings(Response& w, Request& r);
  void getSetting(Response& w, Request& r);
  void putSetting(Response& w, Request& r);
  void help(Response& w, Request& r);

 private:
  std::string settingsJSON() const;
  Server& srv_;
  SystemDeps d_;
};

}  // namespace kel::api
