// The protocol data unit (unit id, function code, payload) independent of framing, the
// function codes we speak, and the big-endian and packed-bit helpers every codec uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kel::platform::modbus {

struct Pdu {
  uint8_t unitId = 0;
  uint8_t functionCode = 0;
  std::vector<uint8_t> payload;  // everything after the function code; fields big-endian
};

// Function codes (Modbus Application Protocol 1.1b3 section 6).
inline constexpr uint8_t kFcReadCoils = 0x01;
inline constexpr uint8_t kFcReadDiscreteInputs = 0x02;
inline constexpr uint8_t kFcReadHoldingRegisters = 0x03;
inline constexpr uint8_t kFcReadInputRegisters = 0x04;
inline constexpr uint8_t kFcWriteSingleCoil = 0x05;
inline constexpr uint8_t kFcWriteSingleRegister = 0x06;
inline constexpr uint8_t kFcWriteMultipleCoils = 0x0f;
inline constexpr uint8_t kFcWriteMultipleRegisters = 0x10;
inline constexpr uint8_t kFcMaskWriteRegister = 0x16;
// Set in the function code of an exception response.
inline constexpr uint8_t kExceptionBit = 0x80;

// Quantity limits per request (the same section: they keep every PDU within 253 bytes).
inline constexpr uint16_t kMaxReadBits = 2000;
inline constexpr uint16_t kMaxReadRegisters = 125;
inline constexpr uint16_t kMaxWriteBits = 1968;
inline constexpr uint16_t kMaxWriteRegisters = 123;

inline void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>((static_cast<uint16_t>(p[0]) << 8) | p[1]);
}

// Bit i goes to bit (i mod 8) of byte (i div 8), least significant bit first; the
// unused high bits of the last byte are 0.
void AppendPackedBits(std::vector<uint8_t>& out, const std::vector<bool>& bits);
// The first count bits of packed (which holds at least ceil(count/8) bytes).
std::vector<bool> UnpackBits(std::span<const uint8_t> packed, size_t count);

inline constexpr size_t BitBytes(size_t count) { return (count + 7) / 8; }

}  // namespace kel::platform::modbus
