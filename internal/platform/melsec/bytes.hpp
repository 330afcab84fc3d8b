// Little-endian 16-bit fields, as the MC protocol's binary frames carry them.
#pragma once

#include <cstdint>
#include <vector>

namespace kel::platform::melsec {

inline void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace kel::platform::melsec
