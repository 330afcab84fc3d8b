// The record-table API: definitions for administrators; for operators the gate of every
// table route, the paged query, saves, row actions, row history and file import. Each
// write is one function of package records; a handler parses, calls it and answers.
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
#include "internal/records/writes.hpp"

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

  // The gate: path id and access view; the table's id, nothing when it has answered.
  std::optional<int64_t> recordTableID(Response& w, Request& r);
  // The gate, then the definition cut to the visible columns and the permissions.
  std::optional<std::pair<records::Table, records::Perms>> recordTableFor(Response& w, Request& r);

 private:
  records::Env env() const { return records::Env{d_.zone, d_.formula}; }

  Server& srv_;
  RecordDeps d_;
  std::atomic<const RecordAccess*> access_{nullptr};
};

// Helpers shared by the record routes.
// -1, 0, 1; a missing cell (none, or null) sorts after every present one.
int cmpCells(const records::Value* a, const records::Value* b);
// The signed-in user as the record writes name who acts.
records::Actor recordActor(const Request& r);
// A browser's JSON value as a cell.
records::Value cellOf(const boost::json::value& v);

}  // namespace kel::api
