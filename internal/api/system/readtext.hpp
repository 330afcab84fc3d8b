// Helpers the log reading, the support bundle and the diagnostics PDF share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "internal/core/clock.hpp"

namespace kel::api::system_detail {

// A log line longer than this is skipped.
inline constexpr size_t kMaxLine = 4194304;

struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// t in the local zone.
inline std::tm localTm(core::WallTime t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

}  // namespace kel::api::system_detail
