// The report dashboard routes: the library, dashboards and their versions, folders,
// favourites, saved copies, and printing and mailing a copy as a PDF.
#pragma once

#include <optional>
#include <string>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/dashboards/dashboards.hpp"
#include "internal/reports/dashpdf.hpp"
#include "internal/reports/runner.hpp"

namespace kel::live {
class Cache;
}
namespace kel::store {
class Pool;
}

namespace kel::api {

class RouteSet;

struct DashboardDeps {
  store::Pool* db = nullptr;
  reports::Runner* runner = nullptr;  // zone, shifts, pictures and the mailer
  const live::Cache* live = nullptr;  // none: printed live values are empty
};

// The signed-in user as the dashboards see them.
dashboards::DashboardUser viewer(const Request& r);

class DashboardRoutes {
 public:
  DashboardRoutes(Server& srv, DashboardDeps deps) : srv_(srv), d_(deps) {}
  void Register(RouteSet& s);

  void dashboardLibrary(Response& w, Request& r);
  void getDashboard(Response& w, Request& r);
  void favouriteDashboard(Response& w, Request& r);
  void createDashboard(Response& w, Request& r);
  void saveDashboard(Response& w, Request& r);
  void deleteDashboard(Response& w, Request& r);
  void dashboardVersions(Response& w, Request& r);
  void dashboardVersion(Response& w, Request& r);
  void saveDashboardFolder(Response& w, Request& r);
  void deleteDashboardFolder(Response& w, Request& r);
  void dashboardDocuments(Response& w, Request& r);
  void saveDashboardDocument(Response& w, Request& r);
  void dashboardDocument(Response& w, Request& r);
  void dashboardPDF(Response& w, Request& r);
  void dashboardWidget(Response& w, Request& r);
  void emailDashboard(Response& w, Request& r);

  // The {id} dashboard when the viewer may see it; false after answering.
  std::optional<dashboards::Dashboard> visibleDashboard(Response& w, Request& r);

 private:
  struct printed {
    std::string pdf;
    dashboards::Dashboard dash;
    std::string title;
    core::WallTime from{}, to{};
    std::vector<std::string> recipients;
    std::string subject;
  };
  std::optional<printed> dashboardPDFOf(Response& w, Request& r);
  // What every rendering of a dashboard is given: the database, zone, shifts, pictures,
  // live values and the alarm history.
  reports::DashboardOptions printOptions(const Request& r) const;
  Server& srv_;
  DashboardDeps d_;
};

}  // namespace kel::api
