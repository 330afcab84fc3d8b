#include "internal/platform/picture/picture.hpp"

#include <cstdint>

namespace kel::platform::picture {

namespace {

uint32_t be32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}
uint32_t be16(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1]));
}
uint32_t le16(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

kel::Err bad() { return kel::Err::New("picture: not a PNG, JPEG or GIF picture"); }

int clampDim(uint32_t v) { return v > 1000000000u ? 1000000000 : static_cast<int>(v); }

}  // namespace

Result<Info> Probe(std::string_view b) {
  // PNG: the signature, then IHDR with width and height (ISO 15948, 11.2.2).
  if (b.size() >= 24 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    if (b.substr(12, 4) != "IHDR") return bad();
    return Info{"png", clampDim(be32(b, 16)), clampDim(be32(b, 20))};
  }
  // GIF: the logical screen size (GIF89a, 18).
  if (b.size() >= 10 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
    return Info{"gif", static_cast<int>(le16(b, 6)), static_cast<int>(le16(b, 8))};
  // JPEG: markers up to the first start of frame (ITU T.81, B.2).
  if (b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0xFF &&
      static_cast<unsigned char>(b[1]) == 0xD8) {
    size_t i = 2;
    while (i + 4 <= b.size()) {
      if (static_cast<unsigned char>(b[i]) != 0xFF) return bad();
      const unsigned m = static_cast<unsigned char>(b[i + 1]);
      if (m == 0xFF) {
        ++i;
        continue;
      }
      if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
        i += 2;
        continue;
      }
      const uint32_t len = be16(b, i + 2);
      if (len < 2) return bad();
      const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
      if (sof) {
        if (i + 9 > b.size()) return bad();
        return Info{"jpeg", static_cast<int>(be16(b, i + 7)), static_cast<int>(be16(b, i + 5))};
      }
      if (m == 0xD9 || m == 0xDA) return bad();  // no frame before the scan
      i += 2 + len;
    }
  }
  return bad();
}

}  // namespace kel::platform::picture
