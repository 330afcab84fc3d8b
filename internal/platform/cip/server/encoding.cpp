/*
 * Turns tag values into the data of a read reply and the data of a write request back into values.
 * Texts travel as fixed-size STRING blocks, while other values go through the item's own
 * serializer behind a two-byte type prefix. In the write direction parseWriteValues yields a list
 * whatever the count, and writeArgument then unwraps a list of one so that a provider sees a plain
 * value.
 */
#include "internal/platform/cip/server/encoding.hpp"

#include <algorithm>

#include "internal/platform/cip/errors.hpp"
#include "internal/platform/cip/types.hpp"

namespace kel::platform::cip::server {

std::vector<uint8_t> cipStringPacker::Bytes() const {
  std::vector<uint8_t> b{0xA0, 0x02, 0xCE, 0x0F};
  // LEN is written from the shortened count, so it never promises more characters than DATA holds.
  // "PRG-0001" gives LEN 8, its 8 characters and zeros up to byte 92.
  const size_t n = std::min(s_.size(), kStringChars);
  PutLE(b, static_cast<uint32_t>(n));
  b.insert(b.end(), s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(n));
  b.resize(92, 0);
  return b;
}

bool isTextValue(const Value& v) {
  if (v.Is<std::string>()) return true;
  const auto* l = v.Get<ValueList>();
  // The check for an empty list is needed because all_of is true for one. A list that mixes texts
  // with other values is not text either.
  return l && !l->empty() &&
         std::all_of(l->begin(), l->end(), [](const Value& e) { return e.Is<std::string>(); });
}

Result<std::vector<uint8_t>> replyData(const Value& v) {
  if (const auto* s = v.Get<std::string>()) return cipStringPacker(*s).Bytes();
  if (isTextValue(v)) {
    std::vector<uint8_t> b;
    for (const auto& e : *v.Get<ValueList>()) {
      auto blk = cipStringPacker(*e.Get<std::string>()).Bytes();
      b.insert(b.end(), blk.begin(), blk.end());
    }
    return b;
  }
  CIPItem it;
  it.Write(std::vector<uint8_t>{VarToCIPType(v).first.code, 0});
  if (Err e = it.Serialize(v)) return e;
  return it.Data;
}

Result<ValueList> parseWriteValues(CIPItem& r) {
  uint8_t type = 0, n = 0;
  if (Err e = r.ReadLE(type))
    return Errorf(Kind::Malformed, e, "error reading write type: {}", W{e});
  if (Err e = r.ReadLE(n))
    return Errorf(Kind::Malformed, e, "error reading type-info length: {}", W{e});
  std::vector<uint8_t> info(n);
  if (Err e = r.ReadFull(info))
    return Errorf(Kind::Malformed, e, "error reading {} bytes of type info: {}", n, W{e});
  uint16_t handle = 0;
  // The handle is little-endian, so CE 0F reads as 0x0FCE. It stays 0 when the type info is
  // shorter than two bytes.
  if (type == kTypeStruct && n >= 2) handle = static_cast<uint16_t>(info[0] | info[1] << 8);
  uint16_t count = 0;
  if (Err e = r.ReadLE(count))
    return Errorf(Kind::Malformed, e, "error reading element count: {}", W{e});
  ValueList out;
  if (type == kTypeStruct) {
    if (handle != kStringHandle)
      return Errorf(Kind::Local, {},
                    "server only supports STRING struct writes (CRC 0x{:04X}); got CRC 0x{:04X}",
                    kStringHandle, handle);
    for (uint16_t i = 0; i < count; ++i) {
      uint32_t len = 0;
      if (Err e = r.ReadLE(len))
        return Errorf(Kind::Malformed, e, "error reading STRING LEN for element {}: {}", i, W{e});
      uint8_t data[kStringChars];
      // DATA is read at full width whatever LEN says, and LEN is then capped at the buffer: a LEN
      // of 200 still yields kStringChars characters.
      if (Err e = r.ReadFull(data))
        return Errorf(Kind::Malformed, e, "error reading STRING DATA for element {}: {}", i, W{e});
      out.emplace_back(
          std::string(reinterpret_cast<const char*>(data), std::min<size_t>(len, kStringChars)));
    }
    return out;
  }
  for (uint16_t i = 0; i < count; ++i) {
    auto v = readValue(CIPType{type}, r);
    if (!v) return Errorf(Kind::Inherit, v.err(), "error reading element {}: {}", i, W{v.err()});
    out.push_back(std::move(*v));
  }
  return out;
}

Value writeArgument(ValueList l) {
  if (l.size() == 1) return std::move(l.front());
  return Value(std::move(l));
}

}  // namespace kel::platform::cip::server
