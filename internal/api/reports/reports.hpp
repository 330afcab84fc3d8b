// The report routes: definitions, previews in every file kind, runs made on request,
// the run list and the run files, and the reset of runs.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/reports/runner.hpp"

namespace kel::store {
class Pool;
}

namespace kel::api {

class RouteSet;
class Accounts;

struct ReportDeps {
  store::Pool* db = nullptr;
  reports::Runner* runner = nullptr;  // none: previews, runs and files answer 503
  Accounts* accounts = nullptr;       // the password check of the reset
};

// Quote, backslash, slash and control bytes become "_" (a download name).
std::string safeName(std::string_view s);
// Trimmed; the nine characters a file name cannot hold and control bytes become "_";
// empty gives "report".
std::string fileSafe(std::string_view s);
// Supervisors and administrators pass; others get 403.
Handler requireSupervisor(Handler next);

class ReportRoutes {
 public:
  ReportRoutes(Server& srv, ReportDeps deps) : srv_(srv), d_(deps) {}
  void Register(RouteSet& s);

  void listReports(Response& w, Request& r);
  void saveReport(Response& w, Request& r);
  void deleteReport(Response& w, Request& r);
  void previewReport(Response& w, Request& r);
  void previewUnsavedReport(Response& w, Request& r);
  void runReport(Response& w, Request& r);
  void reportRuns(Response& w, Request& r);
  void reportFile(Response& w, Request& r);
  void signReport(Response& w, Request& r);
  void resetReportRuns(Response& w, Request& r);

 private:
  bool reportsReady(Response& w) const;
  // The signed-in user's password under the re-check throttle; false after answering.
  bool passwordRight(Response& w, Request& r, const std::string& password, std::string_view wrong);
  void writeReportPreview(Response& w, Request& r, const reports::Report& rep);
  Server& srv_;
  ReportDeps d_;
};

}  // namespace kel::api
