// Frames written as hex text in tests, and their bytes.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/random.hpp"

namespace kel::testing {

// The bytes of hex text; spaces between the pairs are skipped.
inline std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Bytes as lower-case hex, two digits each.
inline std::string Hex(std::string_view bytes) {
  return core::HexEncode(bytes.data(), bytes.size());
}

}  // namespace kel::testing
