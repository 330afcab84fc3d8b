// The history reading routes: data-table rows and their CSV download, tag history,
// filtered values, X/Y series, the screen export record and each table's logging
// status, for administrators, API keys and (behind the access view) operators.
#pragma once

#include <atomic>
#include <cstdint>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/api/identity.hpp"

namespace kel::store {
class Q;
}
namespace kel::tablelog {
class Tables;
}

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

  Server& srv_;
  HistoryDeps d_;
  std::atomic<const HistoryAccess*> access_{nullptr};
  std::atomic<tablelog::Tables*> tables_{nullptr};
};

}  // namespace kel::api
