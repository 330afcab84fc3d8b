// Byte builders the server's tests share: request parts joined, and a symbolic segment.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kel::platform::cip::server::testing {

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An ANSI extended symbolic segment, padded to an even length.
inline std::vector<uint8_t> sym(std::string_view s) {
  std::vector<uint8_t> b(2 + s.size());
  b[0] = 0x91;
  b[1] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 2);
  if (s.size() % 2) b.push_back(0);
  return b;
}

}  // namespace kel::platform::cip::server::testing
