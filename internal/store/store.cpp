// Opening and closing the store, the start-up retry loop, and the settings table.
#include "internal/store/store.hpp"

#include <algorithm>

#include "internal/store/migrate.hpp"

namespace kel::store {

Result<std::unique_ptr<Store>> Store::Open(const core::Context& ctx, std::string_view url,
                                           PoolOptions opts) {
  auto pool = store::Pool::Open(url, opts);
  if (!pool) return pool.err();
  // Pool::Open succeeds even when no server listens, so this Ping is what turns an unreachable
  // database into an error.
  if (kel::Err e = (*pool)->Ping(ctx)) {
    (*pool)->Close();
    return Err::Wrap(e, "connect database");
  }
  return std::make_unique<Store>(std::move(*pool));
}

Store::Store(std::unique_ptr<store::Pool> pool) : pool_(std::move(pool)) {}
Store::~Store() { Close(); }

kel::Err Store::Migrate(const core::Context& ctx) { return store::Migrate(ctx, *pool_); }

kel::Err Store::InTx(const core::Context& ctx, const std::function<kel::Err(Tx&)>& fn) {
  return store::InTx(ctx, *pool_, fn);
}

void Store::Close() {
  // The destructor calls this too, so after an explicit Close the pool is closed a second time.
  if (pool_) pool_->Close();
}

Result<std::unique_ptr<Store>> OpenRetry(const core::Context& ctx, std::string_view url,
                                         const core::Clock& clock, const RetryObserver& onWait,
                                         PoolOptions opts) {
  // A malformed URL does not heal by waiting.
  if (auto p = store::Pool::Open(url, opts); !p) return p.err();
  core::Duration wait = std::chrono::seconds(1);
  const core::Duration maxWait = std::chrono::seconds(10);
  for (;;) {
    auto s = Store::Open(ctx, url, opts);
    if (s) return s;
    kel::Err last = s.err();
    // Checked before onWait, so that a context that ended during the attempt is not announced as
    // one more wait.
    if (ctx.Done()) return Err::Wrap(last, "database not reachable");
    if (onWait) onWait(wait, last);
    if (!clock.Sleep(ctx, wait)) return Err::Wrap(last, "database not reachable");
    // 8 s doubles to 16 s, which maxWait cuts to 10 s.
    wait = std::min(wait * 2, maxWait);
  }
}

Result<std::optional<std::string>> GetSetting(const core::Context& ctx, Q& q,
                                              std::string_view key) {
  std::string value;
  kel::Err e = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = $1", {key}).Scan(value);
  // A missing row is a success with an empty optional. It has to be sorted out before the general
  // check, which would report it as a failure.
  if (Is(e, NoRows())) return std::optional<std::string>();
  if (e) return e;
  return std::optional<std::string>(std::move(value));
}

kel::Err PutSetting(const core::Context& ctx, Q& q, std::string_view key,
                    std::string_view jsonValue) {
  // One statement inserts or replaces, so two writers of the same new key do not fail on each
  // other. updated_at is set here only when the row existed.
  auto r = q.Exec(ctx,
                  "INSERT INTO settings (key, value) VALUES ($1, $2) "
                  "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()",
                  {key, jsonValue});
  return r ? kel::Err() : r.err();
}

}  // namespace kel::store
