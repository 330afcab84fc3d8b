// The connection pool and the single connections it lends out. Connections are made on
// demand up to the pool's size, checked before reuse, and retired after their lifetime
// or idle time.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/store/db.hpp"
#include "internal/store/pgconn.hpp"

namespace kel::store {
namespace detail {

using Clock = std::chrono::steady_clock;

// Shared by the Pool and every Lease, so a connection still on loan when the Pool is destroyed has
// somewhere to return to. It has to be owned by a shared_ptr, because acquire() calls
// shared_from_this().
class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
 public:
  // These settings are filled in by Pool::Open before the pool is shared, and are read afterwards
  // without mu_.
  ConnConfig cfg;
  int maxConns = 4;
  core::Duration maxLifetime = std::chrono::hours(1);
  core::Duration maxIdle = std::chrono::minutes(30);
  core::Duration pingIdle = std::chrono::seconds(1);

  Result<std::unique_ptr<Lease>> acquire(const core::Context& ctx);
  void release(std::unique_ptr<Session> s, bool discard);
  void close();
  PoolStats stats() const;
  std::optional<core::SteadyTime> lastAnswer() const {
    std::lock_guard lk(mu_);
    return lastAnswer_;
  }

 private:
  void forget(std::unique_ptr<Session> s);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Used as a stack: release() pushes at the back and acquire() takes from there, so the least
  // recently used sessions sink to the front.
  std::vector<std::unique_ptr<Session>> idle_;
  // Idle sessions, sessions on loan and slots reserved for a connection being dialled. It grows
  // only while below maxConns; each path that drops a session or fails to dial takes its slot off
  // again.
  int total_ = 0;
  bool closed_ = false;
  // When a connection last came back healthy from a statement: the server answered.
  std::optional<core::SteadyTime> lastAnswer_;
};

Lease::~Lease() {
  if (pool) pool->release(std::move(session), discard);
}

// Gives up the slot of a session that failed its check. A waiter may dial in its place; the
// session itself is destroyed after mu_ is released.
void PoolImpl::forget(std::unique_ptr<Session> s) {
  {
    std::lock_guard lk(mu_);
    --total_;
  }
  cv_.notify_one();
  s.reset();
}

Result<std::unique_ptr<Lease>> PoolImpl::acquire(const core::Context& ctx) {
  // Declared outside the locked scope, so on return it is destroyed after mu_ is released; its
  // callback takes that lock.
  core::DoneRegistration wake;
  bool watching = false;
  for (;;) {
    std::unique_ptr<Session> s;
    std::vector<std::unique_ptr<Session>> retired;
    bool dial = false;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (closed_) return PoolClosed();
        if (ctx.Done()) return ctx.Err();
        const auto now = Clock::now();
        // Sessions past an age limit are dropped until a usable one turns up. With the default
        // limits, one last used 40 minutes ago is retired and one used 5 minutes ago is taken.
        while (!idle_.empty() && !s) {
          std::unique_ptr<Session> c = std::move(idle_.back());
          idle_.pop_back();
          if (now - c->created >= maxLifetime || now - c->lastUsed >= maxIdle) {
            --total_;
            retired.push_back(std::move(c));
          } else {
            s = std::move(c);
          }
        }
        if (s) break;
        if (total_ < maxConns) {
          // The slot is reserved under the lock, before the slow dial. With maxConns 4 and total_
          // 3, the first of two callers raises it to 4 and the second has to wait.
          ++total_;
          dial = true;
          break;
        }
        if (!watching) {
          // The callback takes the lock, and runs at once when ctx is done already.
          lk.unlock();
          wake = ctx.OnDone([this] {
            // Without the lock, the notification could fall between a waiter's ctx.Done() check
            // and its wait, and be lost.
            std::lock_guard g(mu_);
            cv_.notify_all();
          });
          watching = true;
          lk.lock();
          // The lock was open during registration, so a connection may have come back or the pool
          // closed: check everything again before waiting.
          continue;
        }
        cv_.wait(lk);
      }
    }
    // Closes the old connections before a new one is dialled, and without holding up other callers
    // on mu_.
    retired.clear();
    if (dial) {
      auto c = Session::Connect(ctx, cfg);
      if (!c) {
        {
          std::lock_guard lk(mu_);
          --total_;
        }
        cv_.notify_one();
        return c.err();
      }
      return std::make_unique<Lease>(shared_from_this(), std::move(*c));
    }
    // From here the session belongs to this call alone, so the checks need no lock.
    if (!s->StillAlive()) {
      forget(std::move(s));
      continue;
    }
    // A recently used session skips the round trip: with pingIdle at 1 s, one returned 200 ms ago
    // is lent without a ping.
    if (Clock::now() - s->lastUsed >= pingIdle) {
      if (kel::Err e = s->Ping(ctx)) {
        // A ping cut short by the caller's context says nothing certain about the connection, so
        // release() decides by its state whether to keep it.
        if (ctx.Done()) {
          release(std::move(s), false);
          return ctx.Err();
        }
        forget(std::move(s));
        continue;
      }
    }
    return std::make_unique<Lease>(shared_from_this(), std::move(s));
  }
}

void PoolImpl::release(std::unique_ptr<Session> s, bool discard) {
  if (!s) return;
  const auto now = Clock::now();
  // A session with an open transaction or stream is not kept, so the next borrower cannot inherit
  // it.
  bool keep = !discard && s->Idle() && now - s->created < maxLifetime;
  {
    std::lock_guard lk(mu_);
    // Must come before the move below, which empties s. The answer counts even when the session is
    // then dropped, for its age for instance.
    if (s->Idle()) lastAnswer_ = now;
    if (keep && !closed_) {
      s->lastUsed = now;
      idle_.push_back(std::move(s));
    } else {
      --total_;
    }
  }
  cv_.notify_one();
  s.reset();  // a session not kept closes here, outside the lock
}

// Sessions on loan stay usable and counted: with 5 in total and 3 idle, total_ becomes 2, and
// release() drops those two as they return. A second call finds nothing idle and changes nothing.
void PoolImpl::close() {
  std::vector<std::unique_ptr<Session>> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    total_ -= static_cast<int>(idle.size());
  }
  // Every waiter has to wake to see closed_ and return; the idle sessions are destroyed after
  // this, outside the lock.
  cv_.notify_all();
}

PoolStats PoolImpl::stats() const {
  std::lock_guard lk(mu_);
  return PoolStats{total_, static_cast<int>(idle_.size()), maxConns};
}

Result<std::unique_ptr<Tx>> BeginOn(const core::Context& ctx, Session* s,
                                    std::unique_ptr<Lease> lease);

}  // namespace detail

// --- Pool -------------------------------------------------------------------------------

Result<std::unique_ptr<Pool>> Pool::Open(std::string_view url, PoolOptions opts) {
  detail::PoolURLSettings fromURL;
  auto cfg = detail::ParseURL(url, &fromURL);
  if (!cfg) return Err::Wrap(cfg.err(), "parse database url");
  auto impl = std::make_shared<detail::PoolImpl>();
  impl->cfg = std::move(*cfg);
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  // Options win over the URL, and the URL over the default, which is at least 4 even if the CPU
  // count is unknown and reported as 0.
  impl->maxConns = opts.maxConns > 0      ? opts.maxConns
                   : fromURL.maxConns > 0 ? fromURL.maxConns
                                          : std::max(4, cpus);
  // Zero or negative means not given: an option of 0 with 10 minutes in the URL yields 10 minutes.
  auto pick = [](core::Duration a, core::Duration b, core::Duration def) {
    return a > core::Duration(0) ? a : b > core::Duration(0) ? b : def;
  };
  impl->maxLifetime = pick(opts.maxLifetime, fromURL.maxLifetime, std::chrono::hours(1));
  impl->maxIdle = pick(opts.maxIdle, fromURL.maxIdle, std::chrono::minutes(30));
  impl->pingIdle = pick(opts.pingIdle, fromURL.healthCheck, std::chrono::seconds(1));
  return std::make_unique<Pool>(std::move(impl));
}

Pool::Pool(std::shared_ptr<detail::PoolImpl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() { Close(); }

Result<CommandTag> Pool::Exec(const core::Context& ctx, std::string_view sql, const Args& args) {
  auto l = impl_->acquire(ctx);
  if (!l) return l.err();
  return detail::TagOf((*l)->session->Exec(ctx, sql, args));
}

Result<Rows> Pool::Query(const core::Context& ctx, std::string_view sql, const Args& args) {
  auto l = impl_->acquire(ctx);
  if (!l) return l.err();
  // Taken before the lease is moved into the rows, which then hold the connection until they end.
  // If StartStream fails, the lease is still here and returns it.
  detail::Session* s = (*l)->session.get();
  if (kel::Err e = s->StartStream(ctx, sql, args)) return e;
  return detail::StreamRows(ctx, s, std::move(*l));
}

RowResult Pool::QueryRow(const core::Context& ctx, std::string_view sql, const Args& args) {
  auto l = impl_->acquire(ctx);
  if (!l) return RowResult(l.err());
  return detail::RowResultOf((*l)->session->Exec(ctx, sql, args));
}

RowResult Pool::QueryRowPrepared(const core::Context& ctx, std::string_view sql, const Args& args) {
  auto l = impl_->acquire(ctx);
  if (!l) return RowResult(l.err());
  // Prepared statements belong to one connection, so the same sql is prepared once on each pooled
  // connection that runs it.
  return detail::RowResultOf((*l)->session->ExecPrepared(ctx, sql, args));
}

Result<std::unique_ptr<Tx>> Pool::Begin(const core::Context& ctx) {
  auto l = impl_->acquire(ctx);
  if (!l) return l.err();
  detail::Session* s = (*l)->session.get();
  return detail::BeginOn(ctx, s, std::move(*l));
}

Result<int64_t> Pool::CopyFrom(const core::Context& ctx, const CopyTarget& target,
                               const CopySource& next) {
  auto l = impl_->acquire(ctx);
  if (!l) return l.err();
  return (*l)->session->Copy(ctx, target, next);
}

Result<std::unique_ptr<Conn>> Pool::Acquire(const core::Context& ctx) {
  auto l = impl_->acquire(ctx);
  if (!l) return l.err();
  // The Conn holds the lease, so destroying it returns the connection to the pool.
  return std::make_unique<Conn>(std::move(*l));
}

kel::Err Pool::Ping(const core::Context& ctx) {
  auto l = impl_->acquire(ctx);
  if (!l) return l.err();
  return (*l)->session->Ping(ctx);
}

void Pool::Close() {
  if (impl_) impl_->close();
}

PoolStats Pool::Stats() const { return impl_->stats(); }

std::optional<core::SteadyTime> Pool::LastAnswer() const { return impl_->lastAnswer(); }

// --- Listener ---------------------------------------------------------------------------

Result<std::unique_ptr<Listener>> Pool::Listen(const core::Context& ctx, std::string_view channel) {
  // LISTEN takes no bound parameters, so the channel goes into the statement text as a quoted
  // identifier.
  Result<std::string> name = QuoteIdent(channel);
  if (!name) return name.err();
  // A connection of its own, outside the pool: it takes no slot from maxConns and is never lent to
  // others.
  auto s = detail::Session::Connect(ctx, impl_->cfg);
  if (!s) return s.err();
  auto r = (*s)->Exec(ctx, "LISTEN " + *name, {});
  if (!r) return r.err();
  return std::unique_ptr<Listener>(new Listener(std::move(*s)));
}

Listener::Listener(std::unique_ptr<detail::Session> s) : s_(std::move(s)) {}
Listener::~Listener() = default;

Result<std::vector<Notification>> Listener::Wait(const core::Context& ctx, core::Duration limit) {
  return s_->AwaitNotifications(ctx, limit);
}

Result<std::vector<Notification>> Listener::Sync(const core::Context& ctx) {
  // The ping forces a round trip, so notifications the server sent ahead of its answer have been
  // received; the zero limit then collects them without waiting.
  if (kel::Err e = s_->Ping(ctx)) return e;
  return s_->AwaitNotifications(ctx, core::Duration::zero());
}

// --- Conn -------------------------------------------------------------------------------

Conn::Conn(std::unique_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
Conn::~Conn() = default;

Result<CommandTag> Conn::Exec(const core::Context& ctx, std::string_view sql, const Args& args) {
  return detail::TagOf(lease_->session->Exec(ctx, sql, args));
}

Result<Rows> Conn::Query(const core::Context& ctx, std::string_view sql, const Args& args) {
  detail::Session* s = lease_->session.get();
  if (kel::Err e = s->StartStream(ctx, sql, args)) return e;
  // No lease is passed because the Conn keeps it, so the Conn must outlive the rows. Begin does
  // the same for its transaction.
  return detail::StreamRows(ctx, s, nullptr);
}

RowResult Conn::QueryRow(const core::Context& ctx, std::string_view sql, const Args& args) {
  return detail::RowResultOf(lease_->session->Exec(ctx, sql, args));
}

RowResult Conn::QueryRowPrepared(const core::Context& ctx, std::string_view sql, const Args& args) {
  return detail::RowResultOf(lease_->session->ExecPrepared(ctx, sql, args));
}

Result<std::unique_ptr<Tx>> Conn::Begin(const core::Context& ctx) {
  return detail::BeginOn(ctx, lease_->session.get(), nullptr);
}

Result<int64_t> Conn::CopyFrom(const core::Context& ctx, const CopyTarget& target,
                               const CopySource& next) {
  return lease_->session->Copy(ctx, target, next);
}

int Conn::BackendPID() const { return lease_->session->BackendPID(); }

// Only marks the lease: the connection works on until the Conn is destroyed, and is then closed
// instead of going back to the idle ones.
void Conn::Discard() { lease_->discard = true; }

}  // namespace kel::store
