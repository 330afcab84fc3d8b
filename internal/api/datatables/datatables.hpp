// The administrators' data tables: list them with their logging state and stored size,
// read, create and change one (answering the SQL that ran), preview that SQL, drop an
// inactive column, delete a table with or without its rows, clear rows, write one row
// now, and switch logging on or off. The list is also readable with an API key.
// Definitions carry no version: the last save wins.
#pragma once

#include <atomic>
#include <cstdint>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"

namespace kel::store {
class Q;
}
namespace kel::tablelog {
class Tables;
}

namespace kel::api {

class RouteSet;

// Borrowed: the application keeps each alive while the server runs.
struct DataTableDeps {
  store::Q* db = nullptr;  // the pool
};

class DataTables {
 public:
  DataTables(Server& srv, DataTableDeps deps);
  DataTables(const DataTables&) = delete;
  DataTables& operator=(const DataTables&) = delete;

  // listDataTables, getDataTable, createDataTable, updateDataTable, previewDDL,
  // dropColumn, deleteDataTable, clearDataTable, snapshotDataTable, enableDataTable,
  // disableDataTable.
  void Register(RouteSet& s);

  // The logging manager while it runs; null while it does not. It must outlive every
  // request that may still use it.
  void SetTables(tablelog::Tables* t) { tables_.store(t); }

  // Each table's status is the manager's ("logging", "no_columns", "error",
  // "disabled"), "detached" for a stored table without a definition, and two more for
  // the screens: "paused" for every enabled table while the disk guard has paused
  // logging, and "stopped" for an enabled table the manager does not report (logging
  // stopped from Diagnostics, not running, or the table not loaded yet).
  void listDataTables(Response& w, Request& r);
  void getDataTable(Response& w, Request& r);
  void createDataTable(Response& w, Request& r) { saveDataTable(w, r, 0); }
  void updateDataTable(Response& w, Request& r);
  void previewDDL(Response& w, Request& r);
  void dropColumn(Response& w, Request& r);
  void deleteDataTable(Response& w, Request& r);
  void clearDataTable(Response& w, Request& r);
  void snapshotDataTable(Response& w, Request& r);
  void enableDataTable(Response& w, Request& r) { setTableEnabled(w, r, true); }
  void disableDataTable(Response& w, Request& r) { setTableEnabled(w, r, false); }

 private:
  void saveDataTable(Response& w, Request& r, int64_t id);
  void setTableEnabled(Response& w, Request& r, bool on);
  // Tells the manager, when one is attached, after a committed change.
  void changed(int64_t id);

  Server& srv_;
  DataTableDeps d_;
  std::atomic<tablelog::Tables*> tables_{nullptr};
};

}  // namespace kel::api
