/*
 * Turns byte strings into unpadded Base32 and back by moving bits through a small accumulator. In
 * both directions the low "bits" bits of acc are the ones still waiting to be used, and the
 * decoder's lookup table is built from the encoder's own alphabet.
 */
#include "internal/auth/encoding.hpp"

#include <array>
#include <cstdint>

#include "internal/core/gofmt.hpp"

namespace kel::auth::detail {
namespace {

constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Reverse table of an alphabet: the value of each character, or -1.
std::array<int8_t, 256> reverse(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

}  // namespace

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // At most 4 bits wait from the previous byte, so 12 are live here and the mask drops only bits
    // already written.
    acc = (acc << 8 | c) & 0xFFFF;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[acc >> bits & 31];
    }
  }
  // Pads the remainder with zero bits on the right: "f" (0x66) writes 'M' for 01100, and the
  // left-over 110 becomes 11000, 'Y'.
  if (bits > 0) out += kB32[acc << (5 - bits) & 31];
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text) {
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6:
      return std::nullopt;
    default:
      break;
  }
  static const auto t = reverse(kB32);
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = t[c];
    if (v < 0) return std::nullopt;
    acc = (acc << 5 | static_cast<uint32_t>(v)) & 0xFFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

}  // namespace kel::auth::detail
