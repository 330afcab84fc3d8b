// One libpq connection driven in non-blocking mode, so that every wait can end when the
// caller's Context does: a running statement is then cancelled on the server (PQcancel)
// and its connection kept when the server confirms in time, closed otherwise.
// Private to package store.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/store/db.hpp"

namespace kel::store::detail {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// What the URL says about the pool; zero values are not given.
struct PoolURLSettings {
  int maxConns = 0;
  core::Duration maxLifetime{0};
  core::Duration maxIdle{0};
  core::Duration healthCheck{0};
};

// libpq keywords and values, with the session settings every connection gets.
struct ConnConfig {
  std::vector<std::pair<std::string, std::string>> params;
  core::Duration connectTimeout{std::chrono::seconds(10)};
};

// Parses a postgres:// URL or a key=value string; takes the pool_* parameters out.
Result<ConnConfig> ParseURL(std::string_view url, PoolURLSettings* pool);
// Go-style durations: "1h30m", "500ms", "10s".
Result<core::Duration> ParseDuration(std::string_view s);

// The error of a failed result: a PgError when the server sent one, else a ConnError.
kel::Err ResultError(const PGresult* r, PGconn* conn);
int64_t RowsAffected(const PGresult* r);

class Session {
 public:
  static Result<std::unique_ptr<Session>> Connect(const core::Context& ctx, const ConnConfig& cfg);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement and gives its whole result (rows or command status).
  Result<PgResult> Exec(const core::Context& ctx, std::string_view sql, const Args& args);
  // Exec of a statement this connection keeps prepared: parsed and planned on its first
  // use here, afterwards only bound and run.
  Result<PgResult> ExecPrepared(const core::Context& ctx, std::string_view sql, const Args& args);

  // Starts a statement whose rows come one at a time through NextRow.
  kel::Err StartStream(const core::Context& ctx, std::string_view sql, const Args& args);
  // The next row (*end false), or the final result with the command tag (*end true).
  // A failure ends the stream.
  Result<PgResult> NextRow(const core::Context& ctx, bool* end);
  // Discards what is left of a stream: reads up to maxRows more rows, then cancels.
  void EndStream(const core::Context& ctx, int64_t maxRows);
  bool Streaming() const { return streaming_; }

  Result<int64_t> Copy(const core::Context& ctx, const CopyTarget& target, const CopySource& next);
  Result<int64_t> CopyLines(const core::Context& ctx, const CopyTarget& target,
                            const CopyLineSource& next);
  // COPY ... TO STDOUT (copyto.cpp).
  Result<int64_t> CopyOut(const core::Context& ctx, std::string_view sql, const CopySink& sink);

  kel::Err Ping(const core::Context& ctx);
  // A cheap check that an idle connection was not closed by the server meanwhile.
  bool StillAlive();
  // The notifications received (a LISTEN of this connection's), waiting up to limit for
  // one when none came yet. An error when the connection failed.
  Result<std::vector<Notification>> AwaitNotifications(const core::Context& ctx,
                                                       core::Duration limit);

  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // Outside a transaction, with no stream open.
  bool Idle() const;
  int BackendPID() const { return PQbackendPID(pg_); }
  // The SCRAM-SHA-256 verifier of password for user (PQencryptPasswordConn).
  Result<std::string> EncryptPassword(std::string_view password, std::string_view user);

  core::SteadyTime created;
  core::SteadyTime lastUsed;

 private:
  enum class Wait { Ready, Done, TimedOut, Failed };

  explicit Session(PGconn* pg, int wakeFd);
  kel::Err checkUsable() const;
  // Run: sql with args. Prepare: sql prepared as name, for args of these types. Named:
  // the statement prepared as name, with args.
  enum class Send { Run, Prepare, Named };
  kel::Err send(const core::Context& ctx, std::string_view sql, const Args& args,
                Send how = Send::Run, const char* name = nullptr);
  // The results of the statement sent: the last one, or the first failure.
  Result<PgResult> collect(const core::Context& ctx);
  kel::Err flush(const core::Context& ctx);
  // The next result of the running statement, or null when it has no more.
  Result<PgResult> nextResult(const core::Context& ctx);
  // Reads every remaining result; the first failure is returned.
  kel::Err drain(const core::Context& ctx);
  // The caller's context ended with a statement in flight: cancel it, read what is left
  // within a grace time, close the connection when that does not work; returns cause.
  kel::Err abandon(kel::Err cause);
  kel::Err connLost(std::string_view what);
  Wait waitSocket(const core::Context& ctx, short events, std::optional<core::SteadyTime> limit,
                  short* revents = nullptr);
  void clearWake();

  PGconn* pg_;
  int wakeFd_;
  // Statements prepared here, by text and parameter types, with their names; a name is
  // never used twice, so a prepare whose answer was lost cannot collide with a later one.
  std::unordered_map<std::string, std::string> prepared_;
  uint64_t preparedCount_ = 0;
  bool broken_ = false;
  bool streaming_ = false;
};

// A pooled session on loan; gives it back to its pool when destroyed.
struct Lease {
  std::shared_ptr<PoolImpl> pool;
  std::unique_ptr<Session> session;
  bool discard = false;
  Lease(std::shared_ptr<PoolImpl> p, std::unique_ptr<Session> s)
      : pool(std::move(p)), session(std::move(s)) {}
  ~Lease();
};

// The state behind Rows: the stream's session and, for a statement on the pool, the
// lease that keeps the session until the rows end.
struct RowsState {
  std::unique_ptr<Lease> lease;
  Session* session = nullptr;
  bool ownsSession = false;  // a pool statement: the stream may be cut short by cancelling
  core::Context ctx;
  PgResult current;
  Row row;
  kel::Err err;
  CommandTag tag;
  bool done = false;

  ~RowsState();
  void finish();
};

Rows StreamRows(const core::Context& ctx, Session* s, std::unique_ptr<Lease> lease);
RowResult RowResultOf(Result<PgResult> r);
Result<CommandTag> TagOf(Result<PgResult> r);

}  // namespace kel::store::detail
