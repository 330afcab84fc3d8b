// CPU bytes to codec words; S7 stores numbers big-endian.
#include <cmath>
#include <cstring>

#include "internal/driver/s7/s7.hpp"

namespace kel::driver::s7 {

using decode::Type;

// BOOL, STRING and one-byte integers are decoded to a value and encoded again by ToWords;
// everything else is copied as byte pairs.
Result<std::vector<uint16_t>> toWords(const Item& item, const Address& a,
                                      std::span<const uint8_t> b) {
  const Type t = item.DataType.Id();
  if (t == Type::BOOL) {
    if (b.empty()) return Err::New("no value");
    return ToWords(item, decode::Value((b[0] & 1) != 0));
  }
  if (t == Type::STRING) {
    if (b.size() < 2) return Err::New("the STRING header is missing");
    // Byte 1 is the current length. It is cut to the bytes present, then to the configured length,
    // so a header claiming 9 with 3 bytes behind it cannot read past b.
    size_t n = std::min<size_t>(b[1], b.size() - 2);
    n = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(item.StringLength, 0)));
    return ToWords(item, decode::Value(std::string(b.begin() + 2, b.begin() + 2 + n)));
  }
  if (a.size == 'B' && (t == Type::INT16 || t == Type::UINT16)) {
    if (b.empty()) return Err::New("no value");
    // The cast to int8_t carries the sign: 0xFF becomes -1, not 255.
    if (t == Type::INT16) return ToWords(item, decode::Value(int64_t{static_cast<int8_t>(b[0])}));
    return ToWords(item, decode::Value(int64_t{b[0]}));
  }
  // Decoded just to refuse NaN and infinity; the words still come from the raw bytes below.
  if (t == Type::FLOAT32 && b.size() >= 4) {
    const uint32_t u = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    float f;
    std::memcpy(&f, &u, sizeof f);
    if (!std::isfinite(f)) return Err::New("not a valid number");
  }
  if (t == Type::FLOAT64 && b.size() >= 8) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = u << 8 | b[i];
    double d;
    std::memcpy(&d, &u, sizeof d);
    if (!std::isfinite(d)) return Err::New("not a valid number");
  }
  std::vector<uint16_t> words;
  words.reserve(b.size() / 2);
  // The first byte of a pair is the high one: 05 DC becomes 0x05DC.
  for (size_t i = 0; i + 1 < b.size(); i += 2)
    words.push_back(static_cast<uint16_t>(b[i] << 8 | b[i + 1]));
  return words;
}

}  // namespace kel::driver::s7
