/*
 * Converts between booleans and packed bytes: ten bits with 0 and 9 set append 0x01 0x02 after
 * what out already holds, and unpacking leaves bits beyond the input false.
 */
#include "internal/platform/modbus/pdu.hpp"

namespace kel::platform::modbus {

void AppendPackedBits(std::vector<uint8_t>& out, const std::vector<bool>& bits) {
  const size_t first = out.size();
  out.resize(first + BitBytes(bits.size()), 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[first + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

std::vector<bool> UnpackBits(std::span<const uint8_t> packed, size_t count) {
  std::vector<bool> bits(count);
  for (size_t i = 0; i < count && i / 8 < packed.size(); ++i)
    bits[i] = (packed[i / 8] >> (i % 8)) & 1u;
  return bits;
}

}  // namespace kel::platform::modbus
