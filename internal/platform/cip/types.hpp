// CIP data type codes with their names and sizes, the mapping of a native value to a
// code, the reader of one value of a code, and the bit of an integer.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/cip/eip.hpp"
#include "internal/platform/cip/value.hpp"

namespace kel::platform::cip {

struct CIPType {
  uint8_t code = 0;
  std::string String() const;
  int Size() const;
  bool operator==(const CIPType&) const = default;
};

inline constexpr uint8_t kTypeUnknown = 0x00;
inline constexpr uint8_t kTypeStruct = 0xA0;
inline constexpr uint8_t kTypeBOOL = 0xC1;
inline constexpr uint8_t kTypeSINT = 0xC2;
inline constexpr uint8_t kTypeINT = 0xC3;
inline constexpr uint8_t kTypeDINT = 0xC4;
inline constexpr uint8_t kTypeLINT = 0xC5;
inline constexpr uint8_t kTypeUSINT = 0xC6;
inline constexpr uint8_t kTypeUINT = 0xC7;
inline constexpr uint8_t kTypeUDINT = 0xC8;
inline constexpr uint8_t kTypeREAL = 0xCA;
inline constexpr uint8_t kTypeLREAL = 0xCB;
inline constexpr uint8_t kTypeBYTE = 0xD1;
inline constexpr uint8_t kTypeWORD = 0xD2;
inline constexpr uint8_t kTypeDWORD = 0xD3;
inline constexpr uint8_t kTypeLWORD = 0xD4;
inline constexpr uint8_t kTypeString = 0xFF;  // the library's own code for a text

// The STRING structure's handle and its character area.
inline constexpr uint16_t kStringHandle = 0x0FCE;
inline constexpr size_t kStringChars = 82;

// The code and element count of a native value.
std::pair<CIPType, int> VarToCIPType(const Value& v);
// One value of type t from src (86 raw bytes for 0xFF).
Result<Value> readValue(CIPType t, CIPItem& src);
// Bit n of a value that readValue gave for t.
Result<bool> getBit(CIPType t, const Value& v, int n);
// The values in the item value encoding (texts as a 32-bit length and 84 bytes).
Result<std::vector<uint8_t>> Serialize(const std::vector<Value>& values);

}  // namespace kel::platform::cip

template <>
struct fmt::formatter<kel::platform::cip::CIPType> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const kel::platform::cip::CIPType& t, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(t.String(), ctx);
  }
};
