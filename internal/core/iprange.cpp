/*
 * Parses an address or prefix into raw bytes and a bit count, and matches other addresses by
 * comparing just that many leading bits.
 */
#include "internal/core/iprange.hpp"

#include <arpa/inet.h>

#include <string>

namespace kel::core {

bool IPRange::Contains(int fam, const uint8_t* a) const {
  if (fam != family) return false;
  // With 0 bits the loop never runs, so a /0 range holds every address of its family.
  int left = bits;
  for (int i = 0; left > 0; ++i, left -= 8) {
    const uint8_t mask = left >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - left));
    if ((a[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

std::optional<IPRange> ParseIPRange(std::string_view text) {
  IPRange r;
  const size_t slash = text.find('/');
  const std::string host(text.substr(0, slash));
  if (inet_pton(AF_INET, host.c_str(), r.addr) == 1) {
    r.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), r.addr) == 1) {
    r.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  const int max = r.family == AF_INET ? 32 : 128;
  r.bits = max;
  if (slash != std::string_view::npos) {
    const std::string_view b = text.substr(slash + 1);
    // At most three digits reach std::stoi, so it cannot throw; 999 is refused by the range check.
    if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    r.bits = std::stoi(std::string(b));
    if (r.bits > max) return std::nullopt;
  }
  return r;
}

}  // namespace kel::core
