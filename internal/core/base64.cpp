#include "internal/core/base64.hpp"

#include <array>
#include <cstdint>

namespace kel::core {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int8_t, 256> reverse(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

const std::array<int8_t, 256>& table(B64 a) {
  static const auto std64 = reverse(kStd);
  static const auto url64 = reverse(kURL);
  return a == B64::Std ? std64 : url64;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, B64 alphabet) {
  const std::string_view abc = alphabet == B64::Std ? kStd : kURL;
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += abc[v >> 6 & 63];
    out += abc[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += abc[v >> 6 & 63];
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, B64 alphabet, B64Pad pad) {
  if (pad == B64Pad::Optional && text.ends_with('=')) {
    // "xx==" or "xxx=": the padded text is whole groups and the data before the '=' ends
    // two or three characters into the last one. Any other '=' is refused below.
    if (text.size() % 4 != 0) return std::nullopt;
    text.remove_suffix(text.ends_with("==") ? 2 : 1);
    if (text.size() % 4 < 2) return std::nullopt;
  }
  if (text.size() % 4 == 1) return std::nullopt;
  const auto& t = table(alphabet);
  // Written in place: a file of many megabytes costs no size check per byte.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = t[c];
    if (v < 0) return std::nullopt;
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Left-over bits (2 or 4) belong to no byte and must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace kel::core
