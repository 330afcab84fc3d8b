// The history reading routes: data-table rows and their CSV download, tag history,
// filtered values, X/Y series, the screen export record and each table's logging
// status, for administrators, API keys and (behind the access view) operators.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/api/identity.hpp"
#include "internal/core/err.hpp"
#include "internal/reports/where/where.hpp"

namespace kel::store {
class Q;
class Arg;
}  // namespace kel::store
namespace kel::model {
struct DataTable;
}
namespace kel::tablelog {
class Tables;
struct ExportJob;
}  // namespace kel::tablelog

namespace kel::api {

class RouteSet;
struct TableQuery;

// The access view as the operator routes ask it. Called from request threads; the view
// is read without waiting on anything else.
class HistoryAccess {
 public:
  virtual ~HistoryAccess() = default;
  // Whether a page the user may see shows the data table.
  virtual bool TableAllowed(const WritePrincipal& u, int64_t tableID) const = 0;
  // Whether a trend on a page the user may see shows the tag's history.
  virtual bool HistoryAllowed(const WritePrincipal& u, int64_t tagID) const = 0;
};

// The report dashboards as the report routes ask them.
class ReportDashboards {
 public:
  virtual ~ReportDashboards() = default;
  // The data tables that dashboard id reads, as the user may see it; none when it does
  // not exist or the user may not see it. Called from request threads.
  virtual Result<std::optional<std::vector<int64_t>>> VisibleTables(const core::Context& ctx,
                                                                    const User& u,
                                                                    int64_t id) const = 0;
};

// Background exports: where their files go and how their tasks run.
struct ExportOptions {
  std::string dir;  // the exports folder of the data folder; empty: no export routes
  // Starts a supervised background task that outlives the request; empty: no routes.
  std::function<void(std::string name, std::function<void(const core::Context&)>)> spawn;
  int64_t rowCap = 10'000'000;  // rows per file; one more ends the file as truncated
  std::chrono::seconds timeLimit{2 * 3600};
  int64_t progressRows = 50'000;
};

// One row of export_jobs (the data-table package's).
using ExportJob = tablelog::ExportJob;

// The parameters of one export (stored as the job's params).
struct ExportParams {
  std::string title;
  std::optional<core::WallTime> from, to;
  std::vector<reports::WhereCond> where;
  std::vector<std::string> columns;
  std::map<std::string, std::string> headings;
};

// One byte range of a Range header; ok false when unsatisfiable or malformed.
struct ByteRange {
  bool ok = false;
  size_t start = 0, length = 0;
};
// Nullopt when the header asks for several ranges (the whole content is sent then).
std::optional<ByteRange> ParseByteRange(std::string_view header, size_t size);

// Borrowed: the application keeps each alive while the server runs.
struct HistoryDeps {
  store::Q* db = nullptr;  // the pool
};

class History {
 public:
  History(Server& srv, HistoryDeps deps);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // dataTableRows, exportCSV, tagHistory, appTableRows, appTagHistory, appTableValues,
  // appTableXY, exportLog, appTableStatus. The operator routes wait for the access view:
  // until SetAccess they answer 503 SERVICE_STARTING.
  void Register(RouteSet& s);
  // listTableViews, saveTableView, deleteTableView.
  void RegisterViews(RouteSet& s);

  // reportRows, reportValues, reportXY over the dashboards (borrowed); with none the
  // routes stay pending.
  void RegisterReports(RouteSet& s, const ReportDashboards* d);
  void reportRows(Response& w, Request& r);
  void reportValues(Response& w, Request& r);
  void reportXY(Response& w, Request& r);

  // Background exports: EnableExports before RegisterExports, which registers
  // startExportJob, listExportJobs, getExportJob and downloadExportJob only with a folder
  // and a task runner.
  void EnableExports(ExportOptions o);
  void RegisterExports(RouteSet& s);
  // At start, before any request: jobs left queued or running by an earlier run are
  // failed and their partial files removed.
  kel::Err FailStaleExports(const core::Context& ctx);

  // The access view once it is built; it must outlive every request.
  void SetAccess(const HistoryAccess* a) { access_.store(a); }
  // The logging manager while it runs; null while it does not.
  void SetTables(tablelog::Tables* t) { tables_.store(t); }

  void dataTableRows(Response& w, Request& r);
  void exportCSV(Response& w, Request& r);
  void tagHistory(Response& w, Request& r);
  void appTableRows(Response& w, Request& r);
  void appTagHistory(Response& w, Request& r);
  void appTableValues(Response& w, Request& r);
  void appTableXY(Response& w, Request& r);
  void exportLog(Response& w, Request& r);
  void appTableStatus(Response& w, Request& r);
  void listTableViews(Response& w, Request& r);
  void saveTableView(Response& w, Request& r);
  void deleteTableView(Response& w, Request& r);
  void startExportJob(Response& w, Request& r);
  void listExportJobs(Response& w, Request& r);
  void getExportJob(Response& w, Request& r);
  void downloadExportJob(Response& w, Request& r);
  // The task body of one job.
  void runExportJob(const core::Context& ctx, int64_t id, int64_t tableID, const ExportParams& p);

  // Shared by the row, report and export reads.
  void tableRows(Response& w, Request& r, const TableQuery& q);
  void tableValues(Response& w, Request& r, const TableQuery& q);
  void tableXY(Response& w, Request& r, const TableQuery& q);

 private:
  bool loadTableQueryOf(Response& w, Request& r, int64_t id, TableQuery& out);
  bool loadTableQuery(Response& w, Request& r, TableQuery& out);
  // {id} and TableAllowed; false when it has answered (refusal is the 403 message).
  bool allowedTable(Response& w, Request& r, std::string_view refusal, int64_t& id);
  // A failed read: a filter value that does not fit its column is the client's fault.
  void failRead(Response& w, Request& r, const kel::Err& err);
  void cleanExports(const core::Context& ctx);
  // The report routes' access check and table-query load; false when it has answered.
  bool reportTable(Response& w, Request& r, TableQuery& out);
  bool myExportJob(Response& w, Request& r, ExportJob& out);
  TableQuery exportQuery(const model::DataTable& t, const ExportParams& p) const;
  Result<std::pair<std::string, std::vector<store::Arg>>> exportSQL(const TableQuery& q,
                                                                    const ExportParams& p,
                                                                    int64_t limit) const;

  Server& srv_;
  HistoryDeps d_;
  std::atomic<const HistoryAccess*> access_{nullptr};
  std::atomic<tablelog::Tables*> tables_{nullptr};
  ExportOptions exports_;
  const ReportDashboards* dashboards_ = nullptr;
};

}  // namespace kel::api
