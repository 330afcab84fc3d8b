// COPY ... TO STDOUT: the server's output streamed to a callback, chunk by chunk, so
// that an export of any size never sits in memory.
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>

#include "internal/store/db.hpp"
#include "internal/store/pgconn.hpp"

namespace kel::store::detail {

Result<int64_t> Session::CopyOut(const core::Context& ctx, std::string_view sql,
                                 const CopySink& sink) {
  if (kel::Err e = send(ctx, sql, {})) return e;
  if (kel::Err e = flush(ctx)) return e;
  auto r = nextResult(ctx);
  if (!r) return r.err();
  if (!*r) return Err::New("copy: no answer");
  if (PQresultStatus(r->get()) != PGRES_COPY_OUT) {
    kel::Err e = PQresultStatus(r->get()) == PGRES_FATAL_ERROR
                     ? ResultError(r->get(), pg_)
                     : Err::New("copy: the statement is not a COPY TO STDOUT");
    r->reset();
    if (kel::Err d = drain(ctx); d && !e) e = d;
    return e;
  }
  r->reset();

  kel::Err copyErr;
  for (;;) {
    char* buf = nullptr;
    const int n = PQgetCopyData(pg_, &buf, 1);
    if (n > 0) {
      kel::Err e = sink(std::string_view(buf, static_cast<size_t>(n)));
      PQfreemem(buf);
      // The server would go on sending: cancel the statement and give the connection up.
      if (e) {
        (void)abandon(e);
        broken_ = true;
        return e;
      }
      continue;
    }
    if (n == -1) break;  // the data is complete; the command's result follows
    if (n == -2) {
      if (PQstatus(pg_) == CONNECTION_BAD) return connLost("copy");
      copyErr = Err::Newf("copy: {}", PQerrorMessage(pg_));
      break;
    }
    Wait w = waitSocket(ctx, POLLIN, std::nullopt);
    if (w == Wait::Done) return abandon(ctx.Err());
    if (w != Wait::Ready || !PQconsumeInput(pg_)) return connLost("copy");
  }

  int64_t copied = 0;
  kel::Err first = copyErr;
  for (;;) {
    auto res = nextResult(ctx);
    if (!res) return first ? first : res.err();
    if (!*res) break;
    ExecStatusType st = PQresultStatus(res->get());
    if (st == PGRES_FATAL_ERROR && !first) first = ResultError(res->get(), pg_);
    if (st == PGRES_COMMAND_OK) copied = RowsAffected(res->get());
  }
  if (PQstatus(pg_) == CONNECTION_BAD) broken_ = true;
  lastUsed = std::chrono::steady_clock::now();
  if (first) return first;
  return copied;
}

}  // namespace kel::store::detail
