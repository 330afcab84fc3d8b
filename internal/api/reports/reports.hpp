// The report routes: definitions, previews in every file kind, runs made on request,
// the run list and the run files, and the reset of runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/reports/runner.hpp"

namespace kel::store {
class Pool;
}

namespace kel::api {

class RouteSet;

// The signed-in person's password asked again under the account's re-check throttle:
// none when it is right, else the refusal to answer (on the field "password" with the
// message wrong, or the throttle's lock).
using PasswordRecheck = std::function<kel::Err(const core::Context& ctx, int64_t userID,
                                               std::string_view password, std::string_view wrong)>;

struct ReportDeps {
  store::Pool* db = nullptr;
  reports::Runner* runner = nullptr;  // none: previews, runs and files answer 503
  // Asked before a signature and a reset; none: neither route is there.
  PasswordRecheck recheckPassword;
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
  ReportRoutes(Server& srv, ReportDeps deps) : srv_(srv), d_(std::move(deps)) {}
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
  // The signed-in user's password asked again; false after answering.
  bool passwordRight(Response& w, Request& r, const std::string& password, std::string_view wrong);
  void writeReportPreview(Response& w, Request& r, const reports::Report& rep);
  Server& srv_;
  ReportDeps d_;
};

}  // namespace kel::api
