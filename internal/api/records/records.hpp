// The record-table API: definitions for administrators; for operators the gate of every
// table route, the paged query, saves, row actions, row history and file import. Every
// write runs in one transaction that first locks the table's definition row.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/api/identity.hpp"
#include "internal/records/table.hpp"
#include "internal/records/values.hpp"

namespace date {
class time_zone;
}
namespace kel::store {
class Q;
}

namespace kel::api {

class RouteSet;

// The access view as the record routes ask it; called from request threads.
class RecordAccess {
 public:
  virtual ~RecordAccess() = default;
  // Whether a screen the user may see shows the record table (always for admins).
  virtual bool RecordTableAllowed(const WritePrincipal& u, int64_t tableID) const = 0;
};

struct RecordDeps {
  store::Q* db = nullptr;                 // the pool
  const date::time_zone* zone = nullptr;  // the server's local zone
  // The row formula language; empty: saves and imports into a table with a computed
  // column are refused as not available in this build.
  records::RowFormula formula;
};

// What the user may do with one table.
struct recordPerms {
  bool CanAdd = false, CanEdit = false, CanDelete = false, CanApprove = false, CanImport = false;
  std::vector<std::string> Editable;
  std::string Role;
};

class Records {
 public:
  Records(Server& srv, RecordDeps deps);
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // recordAdminRoutes, then recordAppRoutes.
  void Register(RouteSet& s);
  // The access view once it is built; none: only administrators reach a table.
  void SetAccess(const RecordAccess* a) { access_.store(a); }

  void listRecordTables(Response& w, Request& r);
  void getRecordTableAdmin(Response& w, Request& r);
  void saveRecordTable(Response& w, Request& r);
  void deleteRecordTable(Response& w, Request& r);

  void appRecordTable(Response& w, Request& r);
  void queryRecords(Response& w, Request& r);
  void saveRecords(Response& w, Request& r);
  void recordAction(Response& w, Request& r, std::string_view word);
  void recordHistory(Response& w, Request& r);
  void importRecords(Response& w, Request& r);

  // The gate: path id, access view, definition (locked through q when lock), the
  // visible columns and the permissions; nothing when it has answered.
  std::optional<std::pair<records::Table, recordPerms>> recordTableFor(Response& w, Request& r,
                                                                       bool lock, store::Q* q);
  Result<std::vector<std::string>> recordTablePages(const Request& r, int64_t id);

 private:
  // Whether the table's computed columns can be computed; otherwise answers.
  bool formulasAvailable(Response& w, const records::Table& t);

  Server& srv_;
  RecordDeps d_;
  std::atomic<const RecordAccess*> access_{nullptr};
};

// Helpers shared by the record routes (cell forms, comparison, visible data).
std::string cellText(const records::Value& v);
std::optional<double> asNum(const records::Value& v);
// -1, 0, 1; a missing cell (none, or null) sorts after every present one.
int cmpCells(const records::Value* a, const records::Value* b);
records::RowMap visibleData(const records::RowMap& data, const records::Table& visible);
recordPerms permsOf(const records::Table& visible, std::string_view role);
// A browser's JSON value as a cell.
records::Value cellOf(const boost::json::value& v);

}  // namespace kel::api
