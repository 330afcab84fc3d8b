/*
 * Limits requests per client with token buckets that refill by elapsed time when they are next
 * used, so no timer is needed. The middleware asks allow for each outside request and either
 * passes it on or answers with the wait. One mutex covers the whole bucket map.
 */
#include "internal/api/ratelimit.hpp"

#include <algorithm>
#include <chrono>

#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"

namespace kel::api {

namespace {
constexpr auto kSweepEvery = std::chrono::seconds(60);
constexpr auto kIdleBucket = std::chrono::minutes(10);
}  // namespace

RateLimiter::RateLimiter(double rate, double burst, const core::Clock& clock)
    : rate_(rate), burst_(burst), clock_(&clock) {}

RateLimiter::Decision RateLimiter::allow(std::string_view key) {
  std::lock_guard lock(mu_);
  core::WallTime now = clock_->Now();
  if (!swept_ || now - lastGC_ > kSweepEvery) {
    // Sweeping comes before the lookup, so no iterator into the map is held while entries are
    // erased. A swept client starts again with a full burst.
    std::erase_if(clients_, [&](const auto& kv) { return now - kv.second.seen > kIdleBucket; });
    lastGC_ = now;
    swept_ = true;
  }
  auto it = clients_.find(key);
  if (it == clients_.end()) it = clients_.emplace(std::string(key), bucket{burst_, now}).first;
  bucket& b = it->second;
  double elapsed = std::chrono::duration<double>(now - b.seen).count();
  // With rate 2 and burst 5, one token after 3 idle seconds becomes 5, not 7.
  b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
  b.seen = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return {true, core::Duration(0)};
  }
  auto wait = std::chrono::duration<double>((1 - b.tokens) / rate_);
  return {false, std::chrono::duration_cast<core::Duration>(wait)};
}

size_t RateLimiter::Buckets() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

Middleware RateLimiter::middleware() {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Response& w, Request& r) {
      if (isInnerRequest(r)) {
        next(w, r);
        return;
      }
      Decision d = allow(clientIP(r));
      if (d.allowed) {
        next(w, r);
        return;
      }
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(d.wait).count();
      // The cast drops fractions: a wait of 0.25 s gives 0, so 1 is sent instead of an immediate
      // retry.
      w.Header().Set("Retry-After", std::to_string(secs + 1));
      writeError(w, "RATE_LIMITED", "Too many requests. Please slow down.");
    };
  };
}

}  // namespace kel::api
