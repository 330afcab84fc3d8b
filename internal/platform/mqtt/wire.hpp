// MQTT data representation (MQTT 5.0 1.5): big-endian integers, variable byte integers,
// length-prefixed UTF-8 strings and binary data. The reader fails sticky: after the
// first error every call fails and err() tells the first cause.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::platform::mqtt {

// Largest value of a variable byte integer (MQTT 5.0 1.5.5).
inline constexpr uint32_t kMaxVarInt = 268435455;

// MQTT 5.0 1.5.4: well-formed UTF-8, no surrogates, no U+0000.
bool ValidMqttUTF8(std::string_view s);

inline constexpr size_t VarIntSize(uint32_t v) {
  return v < 128 ? 1 : v < 16384 ? 2 : v < 2097152 ? 3 : 4;
}

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}

  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U32(uint32_t& v);
  bool VarInt(uint32_t& v);
  // A UTF-8 string; what names the field in an error.
  bool Str(std::string& s, std::string_view what);
  bool StrView(std::string_view& s, std::string_view what);
  bool Bin(std::string& s, std::string_view what);
  bool Take(size_t n, std::string_view& out, std::string_view what);

  size_t Remaining() const { return b_.size() - pos_; }
  std::string_view Rest() const { return b_.substr(pos_); }
  bool Failed() const { return static_cast<bool>(err_); }
  const Err& err() const { return err_; }
  // Records a failure found by the caller (keeps the first one).
  bool Fail(Err e);

 private:
  bool truncated(std::string_view what);
  std::string_view b_;
  size_t pos_ = 0;
  Err err_;
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<char>(v >> 8));
    out_.push_back(static_cast<char>(v));
  }
  void U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<char>(v >> s));
  }
  void VarInt(uint32_t v) {
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      out_.push_back(static_cast<char>(b));
    } while (v);
  }
  // Strings and binary data longer than 65535 bytes are cut by the callers' checks.
  void Str(std::string_view s) {
    U16(static_cast<uint16_t>(s.size()));
    out_.append(s);
  }
  void Raw(std::string_view s) { out_.append(s); }
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

}  // namespace kel::platform::mqtt
