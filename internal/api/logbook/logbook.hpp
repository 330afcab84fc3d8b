// The shift logbook: entries that are written once and never changed, the
// administrators' types, retention and export roles, and the retention clean-up. The
// database guard refuses every update and delete but the clean-up's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"

namespace date {
class time_zone;
}
namespace kel::store {
class Q;
}

namespace kel::api {

class RouteSet;

struct logbookType {
  std::string Value, Label;
};

struct logbookConfig {
  std::vector<logbookType> Types;
  int RetentionDays = 0;
  std::vector<std::string> ExportRoles;
  bool canExport(std::string_view role) const;
};

logbookConfig defaultLogbookConfig();
// The stored config over the defaults; on a read error the defaults and the error.
std::pair<logbookConfig, kel::Err> loadLogbookConfig(const core::Context& ctx, store::Q& q);

struct LogbookDeps {
  store::Q* db = nullptr;                 // the pool
  const date::time_zone* zone = nullptr;  // the server's local zone (export file names)
  const core::Clock* clock = nullptr;     // none: the real clock
  std::function<std::string()> siteName;  // the runtime site name; empty: none
};

class Logbook {
 public:
  Logbook(Server& srv, LogbookDeps deps);
  Logbook(const Logbook&) = delete;
  Logbook& operator=(const Logbook&) = delete;

  void Register(RouteSet& s);

  void listLogbook(Response& w, Request& r);
  void addLogbook(Response& w, Request& r);
  void appLogbookConfig(Response& w, Request& r);
  void logbookSources(Response& w, Request& r);
  void logbookPDF(Response& w, Request& r);
  void putLogbookConfig(Response& w, Request& r);

 private:
  Server& srv_;
  LogbookDeps d_;
};

// Deletes the entries older than the configured retention, in one audited
// transaction; 0 when entries are kept for ever.
Result<int64_t> PruneLogbook(const core::Context& ctx, store::Q& q);

}  // namespace kel::api
