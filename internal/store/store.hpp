// Package store: the server's only way into its PostgreSQL database. Store owns the
// connection pool; data-access functions take a Context and a Q so that they run on
// the pool or inside a caller's transaction alike.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::store {

class Store {
 public:
  // Parses the URL, creates the pool and proves that the server answers. Errors:
  // "parse database url: ...", "connect database: ...". Does not retry.
  static Result<std::unique_ptr<Store>> Open(const core::Context& ctx, std::string_view url,
                                             PoolOptions opts = {});
  explicit Store(std::unique_ptr<store::Pool> pool);
  ~Store();

  // The pool every task shares.
  store::Pool& Pool() { return *pool_; }
  // Applies every pending embedded migration ("migrations: ...", "migrate: ...").
  kel::Err Migrate(const core::Context& ctx);
  // Runs fn in a transaction on the pool (see InTx).
  kel::Err InTx(const core::Context& ctx, const std::function<kel::Err(Tx&)>& fn);
  // Closes the pool and all its connections.
  void Close();

 private:
  std::unique_ptr<store::Pool> pool_;
};

// Calls Open until it succeeds: after each failure onWait hears the coming wait and the
// failure, then the loop sleeps on clock, 1 s at first and twice as long each time up to
// 10 s. A malformed URL fails at once. When ctx ends: "database not reachable: <last
// failure>".
using RetryObserver = std::function<void(core::Duration wait, const kel::Err& err)>;
Result<std::unique_ptr<Store>> OpenRetry(const core::Context& ctx, std::string_view url,
                                         const core::Clock& clock, const RetryObserver& onWait,
                                         PoolOptions opts = {});

// The JSON text of one row of the table settings; nothing when the key was never written.
Result<std::optional<std::string>> GetSetting(const core::Context& ctx, Q& q, std::string_view key);
// Writes one setting (value already encoded as JSON), replacing an older value.
kel::Err PutSetting(const core::Context& ctx, Q& q, std::string_view key,
                    std::string_view jsonValue);

}  // namespace kel::store
