// The shift logbook's routes over package logbook: the entries, their sources and the PDF
// export, and the administrators' types, retention and export roles.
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
  const core::Clock& clock() const;
  Server& srv_;
  LogbookDeps d_;
};

}  // namespace kel::api
