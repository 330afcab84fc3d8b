// A token bucket per key (the client address): rate tokens a second up to burst, one
// taken per request. Idle buckets are swept at most once a minute, inside allow.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/api/http.hpp"
#include "internal/core/clock.hpp"

namespace kel::api {

class RateLimiter {
 public:
  // The clock must outlive the limiter.
  RateLimiter(double rate, double burst, const core::Clock& clock = core::RealClock());
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  struct Decision {
    bool allowed = false;
    core::Duration wait{0};  // until one token is back; zero when allowed
  };
  // Takes a token of key's bucket when it holds one. Thread-safe; one short lock.
  Decision allow(std::string_view key);

  // The /api/v1 filter: requests the server makes to itself for the assistant pass
  // uncounted; others are counted per clientIP, and a refusal answers 429
  // RATE_LIMITED with Retry-After = whole seconds of the wait plus 1.
  Middleware middleware();

  size_t Buckets() const;

 private:
  struct bucket {
    double tokens;
    core::WallTime seen;
  };
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  const double rate_, burst_;
  const core::Clock* clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, bucket, hash, std::equal_to<>> clients_;
  core::WallTime lastGC_{};
  bool swept_ = false;
};

}  // namespace kel::api
