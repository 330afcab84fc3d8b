// Small helpers the update files share.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::updates::detail {

// How long a started version has to pass its health check.
inline constexpr auto kHealthWait = std::chrono::minutes(3);

// Bytes read or written at a time when copying a file.

inline constexpr size_t kChunk = 1 << 20;

// "<op> <path>: <reason of e>".
inline kel::Err sysErr(std::string_view op, const std::string& path, int e = errno) {
  return kel::Err::Newf("{} {}: {}", op, path, std::strerror(e));
}

// s without ASCII white space at both ends.
inline std::string_view trim(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace kel::updates::detail
