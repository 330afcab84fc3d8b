/*
 * Fills buffers from the kernel's random source and renders bytes as lower-case hex.
 */
#include "internal/core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kel::core {

void RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // May return fewer bytes than asked, so the loop advances by what it got. A signal
    // interruption is retried; other errors abort.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: system random source failed (errno %d)\n", errno);
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string HexEncode(const void* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0xAF becomes "af".
    s[2 * i] = kHex[p[i] >> 4];
    s[2 * i + 1] = kHex[p[i] & 15];
  }
  return s;
}

std::string RandomHex(size_t n) {
  std::string bytes(n, '\0');
  RandomBytes(bytes.data(), n);
  return HexEncode(bytes.data(), n);
}

}  // namespace kel::core
