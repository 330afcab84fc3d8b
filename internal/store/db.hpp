// PostgreSQL access of package store: bound parameters, typed row reading, the query
// interface Q and the pool, connections and transactions that implement it. libpq stays
// in the .cpp files; every value travels as a bound parameter, never inside SQL text.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/errors.hpp"

struct pg_result;  // libpq's PGresult

namespace kel::store {

using Bytes = std::vector<uint8_t>;

// One bound parameter. Values go in text form (bytea in binary form) with their type
// left for the server to infer from the statement; write a cast ($1::text) where the
// statement gives the server nothing to infer from.
class Arg {
 public:
  Arg(std::nullptr_t) : null_(true) {}
  Arg(std::nullopt_t) : null_(true) {}
  Arg(bool v) : text_(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Arg(T v) {
    if constexpr (std::is_signed_v<T>)
      text_ = intText(static_cast<int64_t>(v));
    else
      text_ = uintText(static_cast<uint64_t>(v));
  }
  template <std::floating_point T>
  Arg(T v) : text_(floatText(static_cast<double>(v))) {}
  Arg(std::string v) : text_(std::move(v)) {}
  Arg(std::string_view v) : text_(v) {}
  // A null pointer is NULL.
  Arg(const char* v) : text_(v ? v : ""), null_(v == nullptr) {}
  // A timestamptz, to the microsecond (finer parts are cut off). An instant outside the
  // server's range is refused: the statement is not sent.
  Arg(core::WallTime t);
  // A bytea.
  Arg(const Bytes& b) : text_(b.begin(), b.end()), binary_(true) {}
  // bigint[] and text[].
  Arg(const std::vector<int64_t>& v);
  Arg(const std::vector<std::string>& v);
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}

  bool IsNull() const { return null_; }
  // Why the value cannot be sent (after "parameter $n "), or empty.
  std::string_view Refused() const { return refused_; }
  bool IsBinary() const { return binary_; }
  const std::string& Text() const { return text_; }

 private:
  static std::string intText(int64_t v);
  static std::string uintText(uint64_t v);
  static std::string floatText(double v);

  std::string text_;
  std::string_view refused_;
  bool null_ = false;
  bool binary_ = false;
};

using Args = std::vector<Arg>;

// What a statement reports: its command tag ("INSERT 0 3", "UPDATE 1").
struct CommandTag {
  std::string text;
  int64_t rowsAffected = 0;
};

// One row of a result, valid while the Rows or RowResult it came from is alive and (for
// Rows) until the next call of Next.
class Row {
 public:
  Row() = default;
  int Columns() const;
  std::string_view Name(int col) const;
  bool IsNull(int col) const;
  // The column's value as the server wrote it; empty for NULL.
  std::string_view Text(int col) const;

  // Reads the columns in order into out...; the count must match the row's columns.
  // Supported: integers (range checked), double, float, bool, std::string (any type but
  // numbers, booleans, times, bytea and arrays), core::WallTime (timestamptz), Bytes
  // (bytea), std::vector<int64_t>, std::vector<double>, std::vector<std::string>
  // (one-dimensional arrays), and std::optional of each for columns that may be NULL.
  template <class... T>
  kel::Err Scan(T&... out) const {
    if (kel::Err e = checkCount(static_cast<int>(sizeof...(T)))) return e;
    kel::Err err;
    int col = 0;
    ((err = err ? err : ScanColumn(*this, col++, out)), ...);
    return err;
  }
  // One column by position.
  template <class T>
  Result<T> Get(int col) const {
    T v{};
    if (kel::Err e = ScanColumn(*this, col, v)) return e;
    return v;
  }

  const pg_result* Raw() const { return res_; }
  int Index() const { return row_; }
  Row(const pg_result* res, int row) : res_(res), row_(row) {}

 private:
  kel::Err checkCount(int n) const;
  const pg_result* res_ = nullptr;
  int row_ = 0;
};

kel::Err ScanColumn(const Row& r, int col, double& out);
kel::Err ScanColumn(const Row& r, int col, float& out);
kel::Err ScanColumn(const Row& r, int col, bool& out);
kel::Err ScanColumn(const Row& r, int col, std::string& out);
kel::Err ScanColumn(const Row& r, int col, core::WallTime& out);
kel::Err ScanColumn(const Row& r, int col, Bytes& out);
kel::Err ScanColumn(const Row& r, int col, std::vector<int64_t>& out);
kel::Err ScanColumn(const Row& r, int col, std::vector<double>& out);
kel::Err ScanColumn(const Row& r, int col, std::vector<std::string>& out);

namespace detail {
kel::Err ScanInteger(const Row& r, int col, int64_t& out, int64_t min, uint64_t max);
kel::Err NullInto(const Row& r, int col, std::string_view type);
}  // namespace detail

template <std::integral T>
requires(!std::same_as<T, bool>) kel::Err ScanColumn(const Row& r, int col, T& out) {
  int64_t v = 0;
  constexpr int64_t lo =
      std::is_signed_v<T> ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0;
  if (kel::Err e =
          detail::ScanInteger(r, col, v, lo, static_cast<uint64_t>(std::numeric_limits<T>::max())))
    return e;
  out = static_cast<T>(v);
  return {};
}

template <class T>
kel::Err ScanColumn(const Row& r, int col, std::optional<T>& out) {
  if (col >= 0 && col < r.Columns() && r.IsNull(col)) {
    out.reset();
    return {};
  }
  T v{};
  if (kel::Err e = ScanColumn(r, col, v)) return e;
  out = std::move(v);
  return {};
}

// An instant read so that a value outside the server's range (another program wrote it)
// does not fail its row: it reads as none and Unreadable keeps its text. NULL is none too.
struct LenientTime {
  std::optional<core::WallTime> Value;
  std::string Unreadable;
};
kel::Err ScanColumn(const Row& r, int col, LenientTime& out);

// The rows of one list read that an instant outside the server's range kept from reading
// whole: the list goes on without them (Skip) or with the field empty (Blank), and Log says
// so in one warning for the whole read.
class UnreadableRows {
 public:
  explicit UnreadableRows(std::string list) : list_(std::move(list)) {}
  // True when err is a stored instant outside the range: row id is noted and left out.
  bool Skip(const kel::Err& err, int64_t id);
  // Notes that column of row id read as empty when t did not read.
  void Blank(const LenientTime& t, std::string_view column, int64_t id);
  void Log(const core::Context& ctx) const;

 private:
  std::string list_;
  std::vector<std::string> notes_;
  size_t count_ = 0;
};

namespace detail {
struct RowsState;
class Session;
struct Lease;
class PoolImpl;
}  // namespace detail

// A cursor over the rows of a query, streamed from the server one row at a time. While
// it is open its connection serves nobody else; Close (or destruction) ends it early.
class Rows {
 public:
  Rows();
  explicit Rows(std::unique_ptr<detail::RowsState> s);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row; false after the last one or on a failure (see Error).
  bool Next();
  const Row& Current() const;
  template <class... T>
  kel::Err Scan(T&... out) const {
    return Current().Scan(out...);
  }
  // The failure that ended the rows early; no error after a complete read.
  kel::Err Error() const;
  // The command tag, once every row was read.
  const CommandTag& Tag() const;
  // Discards the rest of the rows. Called by the destructor.
  void Close();

 private:
  std::unique_ptr<detail::RowsState> s_;
};

// The answer of QueryRow: its first row, or why there is none.
class RowResult {
 public:
  RowResult() = default;
  explicit RowResult(kel::Err err) : err_(std::move(err)) {}
  explicit RowResult(std::shared_ptr<const pg_result> res);

  // Reads the first row; NoRows() when the query returned none, the query's error when
  // it failed.
  template <class... T>
  kel::Err Scan(T&... out) const {
    if (err_) return err_;
    if (!found_) return NoRows();
    return row_.Scan(out...);
  }
  kel::Err Error() const { return err_; }
  bool Found() const { return !err_ && found_; }
  const Row& Current() const { return row_; }

 private:
  kel::Err err_;
  std::shared_ptr<const pg_result> res_;
  Row row_;
  bool found_ = false;
};

class Tx;

// The query interface every data-access function takes, so that one function runs on
// the pool (each statement on any free connection), on one connection or inside a
// transaction its caller holds. Each call runs exactly one SQL statement.
class Q {
 public:
  virtual ~Q() = default;
  virtual Result<CommandTag> Exec(const core::Context& ctx, std::string_view sql,
                                  const Args& args = {}) = 0;
  virtual Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                             const Args& args = {}) = 0;
  virtual RowResult QueryRow(const core::Context& ctx, std::string_view sql,
                             const Args& args = {}) = 0;
  // QueryRow of a fixed statement run very often (the session read of every signed-in
  // request): each connection prepares it on its first use there and afterwards only
  // binds and runs it, sparing the server its parse and plan. sql must be a constant
  // text, not one built per call, as each connection keeps every text it prepared.
  virtual RowResult QueryRowPrepared(const core::Context& ctx, std::string_view sql,
                                     const Args& args = {}) {
    return QueryRow(ctx, sql, args);
  }
};

// A Q that can begin a transaction: the pool and a connection begin one, a transaction
// begins a nested savepoint.
class Beginner {
 public:
  virtual ~Beginner() = default;
  virtual Result<std::unique_ptr<Tx>> Begin(const core::Context& ctx) = 0;
};

// Rows for COPY ... FROM STDIN: the target and a source that fills one row of values
// (in column order) per call and returns false when there are no more.
struct CopyTarget {
  std::string schema;  // empty: the search path decides
  std::string table;
  std::vector<std::string> columns;
};
using CopySource = std::function<bool(Args& row)>;
// The same rows already in COPY text: each call appends one line (its values escaped
// with AppendCopyText, tab-separated, \N for NULL, ended by a newline) and returns
// true, or returns false when there are no more; an error stops the copy. Spares a
// value's own string for bulk loads that render numbers themselves.
using CopyLineSource = std::function<Result<bool>(std::string& buf)>;
// Appends text as one COPY text value; fails on a NUL byte, which text cannot hold.
kel::Err AppendCopyText(std::string& buf, std::string_view text);
// Receives each chunk of COPY ... TO STDOUT output as the server sends it; an error
// stops the copy.
using CopySink = std::function<kel::Err(std::string_view chunk)>;

// A transaction (or, nested, a savepoint) bound to one connection; used by one task at
// a time. A transaction neither committed nor rolled back is rolled back when
// destroyed. A nested transaction must end before its parent.
class Tx final : public Q, public Beginner {
 public:
  struct Impl;
  explicit Tx(std::unique_ptr<Impl> impl);
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<CommandTag> Exec(const core::Context& ctx, std::string_view sql,
                          const Args& args = {}) override;
  Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                     const Args& args = {}) override;
  RowResult QueryRow(const core::Context& ctx, std::string_view sql,
                     const Args& args = {}) override;
  RowResult QueryRowPrepared(const core::Context& ctx, std::string_view sql,
                             const Args& args = {}) override;
  // A nested savepoint.
  Result<std::unique_ptr<Tx>> Begin(const core::Context& ctx) override;

  // Commits (releases the savepoint). A transaction that failed earlier rolls back on
  // COMMIT; that is reported as an error.
  kel::Err Commit(const core::Context& ctx);
  kel::Err Rollback(const core::Context& ctx);
  // Bulk load; returns the number of rows copied.
  Result<int64_t> CopyFrom(const core::Context& ctx, const CopyTarget& target,
                           const CopySource& next);
  Result<int64_t> CopyLinesFrom(const core::Context& ctx, const CopyTarget& target,
                                const CopyLineSource& next);
  // Runs a COPY ... TO STDOUT statement and hands its output to sink chunk by chunk,
  // holding none of it; returns the number of rows copied. A failing sink ends the copy
  // and the connection (see CopyTo in copyto.cpp).
  Result<int64_t> CopyTo(const core::Context& ctx, std::string_view sql, const CopySink& sink);
  // 0 for a transaction, 1 and more for savepoints.
  int Depth() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// One connection taken from the pool for as long as the value lives, for work that
// needs the same session throughout (session advisory locks, SET, LISTEN).
class Conn final : public Q, public Beginner {
 public:
  explicit Conn(std::unique_ptr<detail::Lease> lease);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<CommandTag> Exec(const core::Context& ctx, std::string_view sql,
                          const Args& args = {}) override;
  Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                     const Args& args = {}) override;
  RowResult QueryRow(const core::Context& ctx, std::string_view sql,
                     const Args& args = {}) override;
  RowResult QueryRowPrepared(const core::Context& ctx, std::string_view sql,
                             const Args& args = {}) override;
  Result<std::unique_ptr<Tx>> Begin(const core::Context& ctx) override;
  Result<int64_t> CopyFrom(const core::Context& ctx, const CopyTarget& target,
                           const CopySource& next);

  // The server process id of this connection's backend.
  int BackendPID() const;
  // Closes the connection instead of returning it to the pool when the value goes.
  void Discard();

 private:
  std::unique_ptr<detail::Lease> lease_;
};

// A notification of the database (NOTIFY).
struct Notification {
  std::string channel;
  std::string payload;
};

// A connection of its own that listens to one channel of the database's notifications,
// made with the pool's settings outside its count. Used by one thread at a time.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits until a notification comes, limit passes or ctx ends; what came (maybe
  // nothing). An error when the connection failed: the listener is then done.
  Result<std::vector<Notification>> Wait(const core::Context& ctx, core::Duration limit);
  // A round trip: the answer holds every notification committed before the call began
  // that Wait has not given yet.
  Result<std::vector<Notification>> Sync(const core::Context& ctx);

 private:
  friend class Pool;
  explicit Listener(std::unique_ptr<detail::Session> s);
  std::unique_ptr<detail::Session> s_;
};

struct PoolOptions {
  // 0: the URL's pool_max_conns, else the larger of 4 and the number of CPUs.
  int maxConns = 0;
  // 0: the URL's pool_max_conn_lifetime, else 1 h.
  core::Duration maxLifetime{0};
  // 0: the URL's pool_max_conn_idle_time, else 30 min.
  core::Duration maxIdle{0};
  // A connection idle for longer is pinged before it is handed out. 0: the URL's
  // pool_health_check_period, else 1 s.
  core::Duration pingIdle{0};
};

struct PoolStats {
  int total = 0;  // open connections
  int idle = 0;
  int max = 0;  // the pool's size limit
};

// The connection pool; safe for use by every task at once. Each statement run on the
// pool takes a free connection for its length. Connections read times in UTC whatever
// the server's or the database's time zone. Destroy every Rows, Tx and Conn of the
// pool before the pool.
class Pool final : public Q, public Beginner {
 public:
  // Parses the URL (postgres://... or key=value form; pool_* query parameters set the
  // pool) without connecting: the first statement connects. Errors:
  // "parse database url: ...".
  static Result<std::unique_ptr<Pool>> Open(std::string_view url, PoolOptions opts = {});
  explicit Pool(std::shared_ptr<detail::PoolImpl> impl);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<CommandTag> Exec(const core::Context& ctx, std::string_view sql,
                          const Args& args = {}) override;
  Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                     const Args& args = {}) override;
  RowResult QueryRow(const core::Context& ctx, std::string_view sql,
                     const Args& args = {}) override;
  RowResult QueryRowPrepared(const core::Context& ctx, std::string_view sql,
                             const Args& args = {}) override;
  Result<std::unique_ptr<Tx>> Begin(const core::Context& ctx) override;
  Result<int64_t> CopyFrom(const core::Context& ctx, const CopyTarget& target,
                           const CopySource& next);

  // Waits for a free connection (or opens one) until ctx ends.
  Result<std::unique_ptr<Conn>> Acquire(const core::Context& ctx);
  // One trivial exchange with the server on a pooled connection.
  kel::Err Ping(const core::Context& ctx);
  // Closes idle connections now and the others when they come back; later calls fail
  // with PoolClosed().
  void Close();
  PoolStats Stats() const;
  // When a statement on the pool last got an answer (the steady clock), if one has.
  std::optional<core::SteadyTime> LastAnswer() const;
  // A listener of channel on a connection of its own.
  Result<std::unique_ptr<Listener>> Listen(const core::Context& ctx, std::string_view channel);

 private:
  std::shared_ptr<detail::PoolImpl> impl_;
};

// Runs fn in a transaction begun on q (a savepoint when q is a transaction): commits when
// fn returns no error, otherwise rolls back and returns fn's error. CannotBegin() when
// q can begin no transaction.
kel::Err InTx(const core::Context& ctx, Q& q, const std::function<kel::Err(Tx&)>& fn);

// name as a double-quoted SQL identifier, inner quotes doubled. The one way an
// identifier enters SQL text. Refuses an empty name and NUL bytes.
Result<std::string> QuoteIdent(std::string_view name);
// schema.name with both parts quoted; an empty schema gives the name alone.
Result<std::string> QuoteIdent(std::string_view schema, std::string_view name);

}  // namespace kel::store
