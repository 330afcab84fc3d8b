// The outside-database routes: administrators manage connections, supervisors and
// administrators browse, read and (where allowed) write single rows through them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/sqlconn/changes.hpp"
#include "internal/sqlconn/client.hpp"

namespace kel::store {
class Pool;
}

namespace kel::api {

class RouteSet;

// The server's own database, which no connection may point at (package sqlconn).
using sqlconn::OwnDatabase;
using sqlconn::OwnDatabaseOf;

struct SQLDeps {
  store::Pool* db = nullptr;
  const sqlconn::Sealer* sealer = nullptr;  // none: the API server's
  OwnDatabase own;
  // Opens a client; none: sqlconn::Open.
  std::function<Result<std::unique_ptr<sqlconn::Client>>(const sqlconn::Connection&)> open;
  // Reads the own server's system identifier and database name; none: asks db.
  std::function<Result<std::pair<std::string, std::string>>(const core::Context&)> ownIdentity;
};

class SQLRoutes {
 public:
  SQLRoutes(Server& srv, SQLDeps deps);
  // The eleven routes and the gate requireSQLReader.
  void Register(RouteSet& s);

  void listSQLConnections(Response& w, Request& r);
  void createSQLConnection(Response& w, Request& r);
  void testSQLConnection(Response& w, Request& r);
  void updateSQLConnection(Response& w, Request& r);
  void deleteSQLConnection(Response& w, Request& r);
  void sqlConnections(Response& w, Request& r);
  void sqlTables(Response& w, Request& r);
  void sqlColumns(Response& w, Request& r);
  void sqlRead(Response& w, Request& r);
  void sqlPreviewWrite(Response& w, Request& r);
  void sqlWrite(Response& w, Request& r);

 private:
  using ClientPtr = std::unique_ptr<sqlconn::Client>;
  // Whether a connected client reaches this server's own database (postgres only), by
  // the server's system identifier. Unknown while the own identity cannot be read.
  enum class Cluster { other, own, unknown };
  Cluster sameCluster(const core::Context& ctx, sqlconn::Client& c);
  Result<std::pair<std::string, std::string>> ownIdentity(const core::Context& ctx);
  void saveSQLConnection(Response& w, Request& r, int64_t id);
  kel::Err sqlSecretErr(const kel::Err& err) const;
  std::optional<std::pair<ClientPtr, sqlconn::Connection>> sqlClient(Response& w, Request& r);
  std::optional<std::pair<ClientPtr, sqlconn::Connection>> sqlWriter(Response& w, Request& r);
  Result<ClientPtr> open(const sqlconn::Connection& c) const;

  Server& srv_;
  SQLDeps d_;
  std::mutex idMu_;
  std::optional<std::pair<std::string, std::string>> ownID_;  // kept once read
};

}  // namespace kel::api
