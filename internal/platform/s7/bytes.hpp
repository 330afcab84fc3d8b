// Big-endian 16-bit fields, as COTP and S7comm both write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kel::platform::s7::detail {

inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace kel::platform::s7::detail
