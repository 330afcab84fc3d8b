// Reading and checking MQTT's primitive data types.
#include "internal/platform/mqtt/wire.hpp"

#include "internal/core/gofmt.hpp"
#include "internal/platform/mqtt/reason.hpp"

namespace kel::platform::mqtt {

// Reads MQTT's primitive types from a byte view, moving one position past what each call consumed.
// Lengths are checked before bytes are touched, and strings and binary data are a U16 length
// followed by Take. Failures go through Fail, which stores the first error; from then on the reads
// return false at once.
bool ValidMqttUTF8(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u == 0) return false;
    if (u >= 0x80) ascii = false;
  }
  // DecodeRune rejects overlong forms, surrogates and code points past U+10FFFF.
  return ascii || core::ValidUTF8(s);
}

// Returns false in each case, so a caller can record an error and leave in one statement.
bool Reader::Fail(Err e) {
  if (!err_) err_ = std::move(e);
  return false;
}

bool Reader::truncated(std::string_view what) {
  return Fail(ProtoErrf(ReasonCode::MalformedPacket, "packet ends inside {}", what));
}

bool Reader::U8(uint8_t& v) {
  if (err_) return false;
  if (Remaining() < 1) return truncated("a byte");
  v = static_cast<uint8_t>(b_[pos_++]);
  return true;
}

bool Reader::U16(uint16_t& v) {
  if (err_) return false;
  if (Remaining() < 2) return truncated("a two-byte integer");
  // The casts come before the shift because plain char may be signed, and 0xFF would then spread
  // ones over the high bits. Bytes 0x01 0x2C give 300.
  v = static_cast<uint16_t>((static_cast<uint8_t>(b_[pos_]) << 8) |
                            static_cast<uint8_t>(b_[pos_ + 1]));
  pos_ += 2;
  return true;
}

bool Reader::U32(uint32_t& v) {
  if (err_) return false;
  if (Remaining() < 4) return truncated("a four-byte integer");
  v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<uint8_t>(b_[pos_ + i]);
  pos_ += 4;
  return true;
}

bool Reader::VarInt(uint32_t& v) {
  if (err_) return false;
  v = 0;
  for (int i = 0; i < 4; i++) {
    if (Remaining() < 1) return truncated("a variable byte integer");
    auto b = static_cast<uint8_t>(b_[pos_++]);
    // Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      // MQTT 5.0 1.5.5: the encoding must use the fewest bytes.
      if (i > 0 && b == 0)
        return Fail(ProtoErr(ReasonCode::MalformedPacket, "variable byte integer not minimal"));
      return true;
    }
  }
  return Fail(ProtoErr(ReasonCode::MalformedPacket, "variable byte integer longer than 4 bytes"));
}

bool Reader::Take(size_t n, std::string_view& out, std::string_view what) {
  if (err_) return false;
  if (Remaining() < n) return truncated(what);
  // A view into the reader's input, not a copy, so it lasts no longer than that buffer.
  out = b_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::StrView(std::string_view& s, std::string_view what) {
  uint16_t n = 0;
  if (!U16(n) || !Take(n, s, what)) return false;
  // s is already set when this check fails; callers must go by the return value.
  if (!ValidMqttUTF8(s))
    return Fail(ProtoErrf(ReasonCode::MalformedPacket, "{} is not valid UTF-8", what));
  return true;
}

bool Reader::Str(std::string& s, std::string_view what) {
  std::string_view v;
  if (!StrView(v, what)) return false;
  s.assign(v);
  return true;
}

bool Reader::Bin(std::string& s, std::string_view what) {
  uint16_t n = 0;
  std::string_view v;
  if (!U16(n) || !Take(n, v, what)) return false;
  s.assign(v);
  return true;
}

}  // namespace kel::platform::mqtt
