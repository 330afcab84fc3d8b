// Transactions and their nested savepoints, and InTx, the usual way to run a function
// inside one.
#include <libpq-fe.h>

#include "internal/store/db.hpp"
#include "internal/store/pgconn.hpp"

namespace kel::store {
namespace {

// A rollback must run even when the caller's context has ended.
constexpr core::Duration kRollbackTime = std::chrono::seconds(5);

// Shared answer of a finished Tx. The methods that reach the session test done first, because
// after the end the lease may be gone and s may no longer belong to this transaction.
const kel::Err& txDone() {
  static const kel::Err e = Err::New("the transaction has already ended");
  return e;
}

}  // namespace

struct Tx::Impl {
  std::unique_ptr<detail::Lease> lease;  // a transaction begun on the pool owns its session
  // Borrowed. A nested Tx shares its parent's session and holds no lease, so it has to end before
  // the outermost one does.
  detail::Session* s = nullptr;
  int depth = 0;
  bool done = false;

  // The name follows from the depth: the first nested level is kel_sp_1, one inside it kel_sp_2.
  // Siblings reuse a name one after the other, which works because both Commit and Rollback
  // release it.
  std::string savepoint() const { return "kel_sp_" + std::to_string(depth); }
};

namespace detail {

// If BEGIN fails, lease is destroyed on return and no Tx exists. A null lease means that the
// caller keeps the session.
Result<std::unique_ptr<Tx>> BeginOn(const core::Context& ctx, Session* s,
                                    std::unique_ptr<Lease> lease) {
  auto r = s->Exec(ctx, "BEGIN", {});
  if (!r) return r.err();
  auto impl = std::make_unique<Tx::Impl>();
  impl->lease = std::move(lease);
  impl->s = s;
  return std::make_unique<Tx>(std::move(impl));
}

}  // namespace detail

Tx::Tx(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tx::~Tx() {
  if (!impl_ || impl_->done) return;
  // Starts from a fresh context, so a Tx dropped because its caller was cancelled still gets its
  // rollback, within five seconds.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), kRollbackTime);
  (void)Rollback(ctx);
  cancel();
}

Result<CommandTag> Tx::Exec(const core::Context& ctx, std::string_view sql, const Args& args) {
  if (impl_->done) return txDone();
  return detail::TagOf(impl_->s->Exec(ctx, sql, args));
}

Result<Rows> Tx::Query(const core::Context& ctx, std::string_view sql, const Args& args) {
  if (impl_->done) return txDone();
  // An error in starting the statement is returned here; one that comes while rows are read shows
  // up in the Error() of the Rows.
  if (kel::Err e = impl_->s->StartStream(ctx, sql, args)) return e;
  return detail::StreamRows(ctx, impl_->s, nullptr);
}

RowResult Tx::QueryRow(const core::Context& ctx, std::string_view sql, const Args& args) {
  if (impl_->done) return RowResult(txDone());
  return detail::RowResultOf(impl_->s->Exec(ctx, sql, args));
}

RowResult Tx::QueryRowPrepared(const core::Context& ctx, std::string_view sql, const Args& args) {
  if (impl_->done) return RowResult(txDone());
  return detail::RowResultOf(impl_->s->ExecPrepared(ctx, sql, args));
}

Result<std::unique_ptr<Tx>> Tx::Begin(const core::Context& ctx) {
  if (impl_->done) return txDone();
  auto child = std::make_unique<Impl>();
  child->s = impl_->s;
  child->depth = impl_->depth + 1;
  // The child becomes a Tx only once the savepoint exists, so its destructor never rolls back to a
  // name the server does not know.
  auto r = impl_->s->Exec(ctx, "SAVEPOINT " + child->savepoint(), {});
  if (!r) return r.err();
  return std::make_unique<Tx>(std::move(child));
}

kel::Err Tx::Commit(const core::Context& ctx) {
  if (impl_->done) return txDone();
  if (impl_->depth > 0) {
    // Releasing hands the work to the enclosing transaction; it lasts only if that one commits
    // too.
    auto r = impl_->s->Exec(ctx, "RELEASE SAVEPOINT " + impl_->savepoint(), {});
    if (!r) return r.err();  // still open: the destructor rolls back to the savepoint
    impl_->done = true;
    return {};
  }
  auto r = impl_->s->Exec(ctx, "COMMIT", {});
  if (!r) {
    // Only a PgError counts as the end here. After another error done stays false, and the
    // destructor still sends ROLLBACK.
    if (As<PgError>(r.err())) {
      impl_->done = true;
      impl_->lease.reset();
    }
    return r.err();
  }
  impl_->done = true;
  // The result in r is separate from the connection, so its command status can be read after the
  // lease is gone.
  impl_->lease.reset();
  // COMMIT of a transaction that failed earlier answers ROLLBACK instead of an error.
  if (std::string_view(PQcmdStatus(r->get())) == "ROLLBACK")
    return Err::New("commit: the transaction had failed and was rolled back");
  return {};
}

kel::Err Tx::Rollback(const core::Context& ctx) {
  if (impl_->done) return txDone();
  // Set before the statements run, so a failed rollback is not tried again by the destructor.
  impl_->done = true;
  if (impl_->depth > 0) {
    // ROLLBACK TO undoes the work but keeps the savepoint; the RELEASE after it removes the name.
    auto r = impl_->s->Exec(ctx, "ROLLBACK TO SAVEPOINT " + impl_->savepoint(), {});
    if (r) r = impl_->s->Exec(ctx, "RELEASE SAVEPOINT " + impl_->savepoint(), {});
    // The enclosing transaction cannot be trusted any more.
    if (!r) impl_->s->MarkBroken();
    return r ? kel::Err() : r.err();
  }
  auto r = impl_->s->Exec(ctx, "ROLLBACK", {});
  // The flag sits on the lease, so it must be set before the reset destroys it.
  if (!r && impl_->lease) impl_->lease->discard = true;
  impl_->lease.reset();
  return r ? kel::Err() : r.err();
}

Result<int64_t> Tx::CopyFrom(const core::Context& ctx, const CopyTarget& target,
                             const CopySource& next) {
  if (impl_->done) return txDone();
  return impl_->s->Copy(ctx, target, next);
}

Result<int64_t> Tx::CopyLinesFrom(const core::Context& ctx, const CopyTarget& target,
                                  const CopyLineSource& next) {
  if (impl_->done) return txDone();
  return impl_->s->CopyLines(ctx, target, next);
}

Result<int64_t> Tx::CopyTo(const core::Context& ctx, std::string_view sql, const CopySink& sink) {
  if (impl_->done) return txDone();
  return impl_->s->CopyOut(ctx, sql, sink);
}

int Tx::Depth() const { return impl_->depth; }

// fn must not end the transaction itself, or the Commit below answers that it has already ended.
// If fn throws, the destructor of tx rolls back.
kel::Err InTx(const core::Context& ctx, Q& q, const std::function<kel::Err(Tx&)>& fn) {
  auto* b = dynamic_cast<Beginner*>(&q);
  if (!b) return CannotBegin();
  auto tx = b->Begin(ctx);
  if (!tx) return tx.err();
  if (kel::Err e = fn(**tx)) {
    // Detached from the caller's cancellation but limited in time. A rollback error is dropped,
    // since the error of fn is the one the caller needs.
    auto [rctx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), kRollbackTime);
    (void)(*tx)->Rollback(rctx);
    cancel();
    return e;
  }
  return (*tx)->Commit(ctx);
}

}  // namespace kel::store
