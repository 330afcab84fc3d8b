// A client of one outside database: the small SQL interface every back end implements,
// its pool of at most two connections, and the operations people run through it
// (ping, tables, columns, reads, previews and guarded single-row writes).
#pragma once

#include <boost/json/value.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/sqlconn/connection.hpp"
#include "internal/sqlconn/convert.hpp"
#include "internal/sqlconn/dialect.hpp"

namespace kel::sqlconn {

// --- The SQL interface of the back ends ---------------------------------------------

using Params = std::vector<Param>;
using RowValues = std::vector<Value>;
// Affected rows when the back end cannot tell.
constexpr int64_t kNotReported = -1;

// One connection to an outside server, used by one task at a time. Every call honours
// the context's deadline and cancellation; a connection that failed mid-call reports
// Broken and is not used again.
class Session {
 public:
  virtual ~Session() = default;
  virtual Result<int64_t> Exec(const core::Context& ctx, const std::string& sql,
                               const Params& args) = 0;
  // At most maxRows rows are kept; the rest are read and dropped.
  virtual Result<std::vector<RowValues>> Query(const core::Context& ctx, const std::string& sql,
                                               const Params& args, size_t maxRows) = 0;
  virtual kel::Err Begin(const core::Context& ctx, bool readOnly) = 0;
  virtual kel::Err Commit(const core::Context& ctx) = 0;
  virtual kel::Err Rollback(const core::Context& ctx) = 0;
  virtual kel::Err Ping(const core::Context& ctx) = 0;
  virtual bool Broken() const = 0;
};

// Makes sessions; one per pool.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<std::unique_ptr<Session>> Connect(const core::Context& ctx) = 0;
};

// Statements on the pool (each on any free connection) or inside a transaction.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<int64_t> Exec(const core::Context& ctx, const std::string& sql,
                               const Params& args) = 0;
  virtual Result<std::vector<RowValues>> Query(const core::Context& ctx, const std::string& sql,
                                               const Params& args, size_t maxRows = SIZE_MAX) = 0;
};

class Pool;

class Tx final : public Runner {
 public:
  Tx(Pool& pool, std::unique_ptr<Session> s) : pool_(pool), s_(std::move(s)) {}
  ~Tx() override;
  Result<int64_t> Exec(const core::Context& ctx, const std::string& sql,
                       const Params& args) override;
  Result<std::vector<RowValues>> Query(const core::Context& ctx, const std::string& sql,
                                       const Params& args, size_t maxRows = SIZE_MAX) override;
  kel::Err Commit(const core::Context& ctx);
  kel::Err Rollback(const core::Context& ctx);

 private:
  Pool& pool_;
  std::unique_ptr<Session> s_;
  bool done_ = false;
};

// At most two connections, each replaced 60 s after it was opened.
class Pool final : public Runner {
 public:
  static constexpr int kMaxConns = 2;
  static constexpr core::Duration kLifetime = std::chrono::seconds(60);

  explicit Pool(std::unique_ptr<Driver> d) : driver_(std::move(d)) {}
  ~Pool() override { Close(); }
  Result<int64_t> Exec(const core::Context& ctx, const std::string& sql,
                       const Params& args) override;
  Result<std::vector<RowValues>> Query(const core::Context& ctx, const std::string& sql,
                                       const Params& args, size_t maxRows = SIZE_MAX) override;
  Result<std::unique_ptr<Tx>> Begin(const core::Context& ctx, bool readOnly);
  kel::Err Ping(const core::Context& ctx);
  void Close();

 private:
  friend class Tx;
  struct Held {
    std::unique_ptr<Session> s;
    core::SteadyTime opened;
  };
  Result<std::unique_ptr<Session>> acquire(const core::Context& ctx);
  void release(std::unique_ptr<Session> s);

  std::unique_ptr<Driver> driver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Held> idle_;
  std::vector<std::pair<const Session*, core::SteadyTime>> opened_;
  int open_ = 0;
  bool closed_ = false;
};

// --- What people see -----------------------------------------------------------------

struct Table {
  std::string Schema;
  std::string Name;
  bool View = false;
};
void WriteJSON(core::JsonWriter& j, const Table& t);

struct Filter {
  std::string Column;
  std::string Op;
  boost::json::value Value;   // null when absent
  boost::json::value Value2;  // null when absent
};

struct Query {
  std::string Schema;
  std::string Table;
  std::vector<std::string> Columns;
  std::vector<Filter> Filters;
  std::string Sort;
  bool Desc = false;
  int64_t Page = 0;
  int64_t PageSize = 0;
};

// A page of rows; each value is its displayed JSON text.
struct ReadResult {
  std::vector<Column> Columns;
  std::vector<std::vector<std::string>> Rows;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t PageSize = 0;
};
void WriteJSON(core::JsonWriter& j, const ReadResult& r);

using Fields = std::vector<std::pair<std::string, boost::json::value>>;

struct WriteRequest {
  std::string Schema;
  std::string Table;
  Fields Key;
  Fields Values;
  std::string Version;
};

// A row as column name and displayed JSON text, in the table's column order.
using ShownRow = std::vector<std::pair<std::string, std::string>>;

struct Change {
  std::string Mode;
  std::optional<ShownRow> Before;
  ShownRow After;
  std::string Version;
};
void WriteJSON(core::JsonWriter& j, const Change& c);
// A row as a JSON object, or null.
void WriteRow(core::JsonWriter& j, const std::optional<ShownRow>& row);

using Hook = std::function<kel::Err(const Change&)>;

class Client {
 public:
  Client(const dialect& d, std::unique_ptr<Pool> db, std::string secret)
      : d_(d), db_(std::move(db)), secret_(std::move(secret)) {}
  ~Client();

  kel::Err Close();
  kel::Err Ping(const core::Context& ctx);
  Result<std::vector<Table>> Tables(const core::Context& ctx);
  Result<std::vector<Column>> Columns(const core::Context& ctx, const std::string& schema,
                                      const std::string& table);
  Result<ReadResult> Read(const core::Context& ctx, const Query& q);
  Result<Change> Preview(const core::Context& ctx, const WriteRequest& req);
  Result<Change> Apply(const core::Context& ctx, const Hook& hook, const WriteRequest& req);
  // PostgreSQL only: the server's system identifier and the current database, or
  // nothing when the server does not say (no privilege, another engine).
  std::optional<std::pair<std::string, std::string>> Identity(const core::Context& ctx);

  const dialect& Dialect() const { return d_; }
  kel::Err clean(const kel::Err& err) const;

 private:
  struct Plan;
  Result<std::vector<Table>> tables(const core::Context& ctx);
  kel::Err lookup(const core::Context& ctx, const std::string& schema, const std::string& table,
                  Table& t, std::vector<Column>& cols);
  Result<ReadResult> read(const core::Context& ctx, const Query& q);
  kel::Err plan(const core::Context& ctx, const WriteRequest& req, Plan& p);
  Result<std::optional<RowValues>> current(const core::Context& ctx, Runner& run, bool lock,
                                           const Plan& p);
  Change change(const std::optional<RowValues>& row, const Plan& p) const;
  Result<Change> apply(const core::Context& ctx, const Hook& hook, const WriteRequest& req);

  const dialect& d_;
  std::unique_ptr<Pool> db_;
  std::string secret_;
};

// The SHA-256 (lower-case hex) of the row as a JSON object of every column in byte order
// of the names, each value in full; empty without a row.
std::string rowVersion(const std::vector<Column>& cols, const std::optional<RowValues>& row);

// The conditions of a read and their parameters (appended to args).
Result<std::string> where(const dialect& d, const std::vector<Column>& cols,
                          const std::vector<Filter>& filters, Params& args);
std::string selectList(const dialect& d, const std::vector<Column>& cols);

// Opens the client of a connection that carries its password in plain text. Makes the
// pool without reaching the server.
Result<std::unique_ptr<Client>> Open(const Connection& c);
// The same over a driver of the caller's (tests).
std::unique_ptr<Client> OpenWith(const Connection& c, std::unique_ptr<Driver> d);

// The driver of an engine's back end (one file each); an error when the settings are
// refused or the engine is not in this build.
Result<std::unique_ptr<Driver>> openDriver(const Connection& c);
// host:port, an IPv6 host in brackets.
std::string address(const Connection& c);

// Where back ends find the trusted CA certificates for "verify" (OpenSSL's default file
// unless a test sets another).
std::string CAFile();
void SetCAFile(std::string path);

}  // namespace kel::sqlconn
