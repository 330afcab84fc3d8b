// Blocking socket helpers of the benchmarks' bare baselines.
#pragma once

#include <sys/socket.h>

#include <cstddef>

namespace kel::bench {

// Sends all n bytes at p; false when the connection failed first.
inline bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Receives exactly n bytes into p; false at the end of the stream or a failure first.
inline bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace kel::bench
