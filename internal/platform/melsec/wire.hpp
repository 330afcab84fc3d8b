// MC protocol 3E binary frames on the wire (a platform layer: knows nothing of Kelvanor):
// the request, the batch access parameters, the response reader and the end code error.
// No lock, no state: the driver and the fuzz entry point share it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::platform::melsec {

// An MC protocol end code as an error: "end code 0xc051".
struct EndError final : ErrorValue {
  uint16_t code = 0;
  explicit EndError(uint16_t c) : code(c) {}
  std::string Text() const override;
};

inline constexpr uint16_t kCmdRead = 0x0401;
inline constexpr uint16_t kCmdWrite = 0x1401;
inline constexpr uint16_t kWordUnits = 0x0000;
inline constexpr uint16_t kBitUnits = 0x0001;
inline constexpr size_t kHeader = 9;
// Bounds of a response's data length.
inline constexpr uint16_t kMinReplyLength = 2;
inline constexpr uint16_t kMaxReplyLength = 8192;

// A 3E binary request.
std::vector<uint8_t> BuildRequest(uint8_t network, uint8_t station, uint16_t command, uint16_t sub,
                                  std::span<const uint8_t> params);
// The parameters of a batch access: device number (3 bytes), code, points.
std::vector<uint8_t> DeviceParams(int64_t number, uint8_t code, int64_t points);
// Reads one response; its data after the end code, or the failure (EndError for a
// non-zero end code).
Result<std::vector<uint8_t>> ReadReply(platform::netx::Conn& conn);

}  // namespace kel::platform::melsec
