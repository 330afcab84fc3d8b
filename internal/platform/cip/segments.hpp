// CIP path pieces: logical segments (class, instance, attribute), port segments, the
// route text of a controller (ParsePath), symbolic segments and the write footer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/cip/eip.hpp"

namespace kel::platform::cip {

struct CIPClass {
  uint16_t v = 0;
  std::vector<uint8_t> Bytes() const;
  int Len() const { return v < 256 ? 2 : 4; }
};

struct CIPInstance {
  uint32_t v = 0;
  std::vector<uint8_t> Bytes() const;
  int Len() const { return v < 256 ? 2 : v <= 0xFFFF ? 4 : 6; }
};

struct CIPAttribute {
  uint16_t v = 0;
  std::vector<uint8_t> Bytes() const;
  int Len() const { return v < 256 ? 2 : 4; }
};

struct CIPPort {
  uint8_t PortNo = 0;
  uint8_t ExtensionLen = 0;
  std::vector<uint8_t> Bytes() const;
  int Len() const { return 2; }
};

struct CIPAddress {
  uint8_t v = 0;
  std::vector<uint8_t> Bytes() const { return {v}; }
  int Len() const { return 0; }
};

// The type-and-count block behind a tag path in a write; 0xFF (a text) is written as
// the STRING structure A0 02 CE 0F.
struct msgCIPWriteIOIFooter {
  uint16_t DataType = 0;
  uint16_t Elements = 0;
  std::vector<uint8_t> Bytes() const;
  int Len() const { return DataType == 0xFF ? 6 : 4; }
};

// 0x91, length, the name, an even pad. The name must hold at most 255 bytes.
void AppendSymbolic(std::vector<uint8_t>& out, std::string_view name);

// "1,0" to 01 00; link addresses ("2,10.0.0.5") as extended port segments.
Result<std::vector<uint8_t>> ParsePath(std::string_view path);

}  // namespace kel::platform::cip
