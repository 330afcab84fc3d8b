// The EtherNet/IP wire layer: the encapsulation header, the Common Packet Format item
// list and the item record with its readers and writers. Little-endian throughout;
// records go on the wire field after field without padding.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/cip/errors.hpp"
#include "internal/platform/cip/value.hpp"

namespace kel::platform::cip {

// Encapsulation commands the client sends.
inline constexpr uint16_t kCmdRegisterSession = 0x0065;
inline constexpr uint16_t kCmdSendRRData = 0x006F;
inline constexpr uint16_t kCmdSendUnitData = 0x0070;

// CPF item types.
inline constexpr uint16_t kItemNull = 0x0000;
inline constexpr uint16_t kItemConnectedAddress = 0x00A1;
inline constexpr uint16_t kItemConnectedData = 0x00B1;
inline constexpr uint16_t kItemUnconnectedData = 0x00B2;

inline constexpr size_t kEipHeaderSize = 24;

struct eipHeader {
  uint16_t Command = 0;
  uint16_t Length = 0;
  uint32_t SessionHandle = 0;
  uint32_t Status = 0;
  uint64_t Context = 0;
  uint32_t Options = 0;

  void Encode(std::vector<uint8_t>& out) const;
  // b holds at least 24 bytes.
  static eipHeader Decode(std::span<const uint8_t> b);
};

// A value that gives its own wire bytes.
class Serializable {
 public:
  virtual ~Serializable() = default;
  virtual std::vector<uint8_t> Bytes() const = 0;
  virtual int Len() const = 0;
};

template <class T>
concept WireBytes = requires(const T& t) {
  { t.Bytes() } -> std::convertible_to<std::vector<uint8_t>>;
};

// Appends v little-endian.
template <class T>
requires std::is_arithmetic_v<T>
void PutLE(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // every target of this program is little-endian
  out.insert(out.end(), b, b + sizeof(T));
}

struct cipItemHeader {
  uint16_t ID = 0;
  uint16_t Length = 0;
};
// {ID:177 Length:4}, the %+v form.
std::string FormatHeader(const cipItemHeader& h);

// The "item out of data" refusal of the item readers.
Err ErrItemOutOfData();

class CIPItem {
 public:
  cipItemHeader Header;
  std::vector<uint8_t> Data;
  size_t Pos = 0;

  CIPItem() = default;
  explicit CIPItem(uint16_t id) { Header.ID = id; }
  static CIPItem NewNull() { return CIPItem(kItemNull); }
  static CIPItem NewUnconnected() { return CIPItem(kItemUnconnectedData); }
  static CIPItem NewConnectedAddress(uint32_t connID);
  static CIPItem NewConnectedData() { return CIPItem(kItemConnectedData); }

  // Copies from Pos into buf and advances; EOF at the end of the data.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Fills buf exactly: EOF when nothing is left, "unexpected EOF" when the data ends
  // inside it (what was there is consumed, as a stream reader would).
  Err ReadFull(std::span<uint8_t> buf);
  template <class T>
  requires std::is_arithmetic_v<T> Err ReadLE(T& v) {
    uint8_t b[sizeof(T)];
    if (Err e = ReadFull(b)) return e;
    std::memcpy(&v, b, sizeof(T));
    return {};
  }
  size_t Remaining() const { return Pos < Data.size() ? Data.size() - Pos : 0; }
  std::span<const uint8_t> Rest() const {
    return std::span(Data).subspan(Pos < Data.size() ? Pos : Data.size());
  }

  size_t Write(std::span<const uint8_t> b);
  Result<uint8_t> Byte();
  Result<uint16_t> Uint16();
  Result<int16_t> Int16();

  // Appends each value in wire form: a text (32-bit full length, then 84 bytes), a list
  // of texts (each length cut to 84, then 84 bytes), a Serializable, a fixed-size number,
  // a list of numbers, a byte list, or a dynamic Value of those.
  template <class... A>
  Err Serialize(const A&... a) {
    Err e;
    ((e ? void() : void(e = serializeOne(a))), ...);
    return e;
  }

  // Header then data.
  Result<std::vector<uint8_t>> Bytes() const;
  void Reset() { Pos = 0; }

 private:
  void setLength() { Header.Length = static_cast<uint16_t>(Data.size()); }
  Err serializeOne(const std::string& s);
  Err serializeOne(const char* s) { return serializeOne(std::string(s)); }
  Err serializeOne(const std::vector<std::string>& l);
  Err serializeOne(const Serializable& s);
  Err serializeOne(const std::vector<uint8_t>& b);
  Err serializeOne(const Value& v);
  template <class T>
  requires(WireBytes<T> && !std::derived_from<T, Serializable>) Err serializeOne(const T& t) {
    auto b = t.Bytes();
    Write(b);
    return {};
  }
  template <class T>
  requires std::is_arithmetic_v<T> Err serializeOne(T v) {
    std::vector<uint8_t> b;
    PutLE(b, v);
    Write(b);
    return {};
  }
  template <class T>
  requires std::is_arithmetic_v<T> Err serializeOne(const std::vector<T>& l) {
    std::vector<uint8_t> b;
    for (T v : l) PutLE(b, v);
    Write(b);
    return {};
  }
};

// The CPF request payload: 8-byte header (handle 0, time-out 0, count), then each item.
Result<std::vector<uint8_t>> serializeItems(const std::vector<CIPItem>& items);
// The item count and the items of a reply, read from src at its position; nothing is
// read past src's data. Items come back with Pos 0.
Result<std::vector<CIPItem>> readItems(CIPItem& src);
// Reads the 6 bytes of handle and time-out that open a reply payload.
Err readResultHeader(CIPItem& src);

}  // namespace kel::platform::cip
