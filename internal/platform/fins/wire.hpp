// FINS/TCP on the wire (a platform layer: knows nothing of Kelvanor): the node address
// handshake, the command frame, the reply reader and the end code errors. No lock, no
// state: the driver and the fuzz entry point share it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::platform::fins {

// A FINS end code (after masking) as an error: "end code 0x1103".
struct EndCode final : ErrorValue {
  uint16_t code = 0;
  uint16_t raw = 0;  // as received, flags included
  explicit EndCode(uint16_t c, uint16_t r) : code(c), raw(r) {}
  std::string Text() const override;
};
// A FINS/TCP header error code: "FINS/TCP error 0x1".
struct TcpError final : ErrorValue {
  uint32_t code = 0;
  explicit TcpError(uint32_t c) : code(c) {}
  std::string Text() const override;
};

inline constexpr size_t kTcpHeader = 16;
// Bounds of a reply's FINS/TCP length field.
inline constexpr uint32_t kMinReplyLength = 8;
inline constexpr uint32_t kMaxReplyLength = 4096;
// The end code bits that flag a relay error or a CPU unit error without failing the
// command: masked off before the end code is judged.
inline constexpr uint16_t kEndCodeMask = 0x7F3F;
inline constexpr uint16_t kCpuErrorFlags = 0x00C0;

// The 20-byte node address request asking for node src (0: the PLC assigns one).
std::vector<uint8_t> HandshakeRequest(uint8_t src);
// The node numbers a handshake answer gives.
struct Nodes {
  uint8_t client = 0;  // sa1
  uint8_t server = 0;  // da1
};
// Reads the node address answer.
Result<Nodes> ReadHandshake(platform::netx::Conn& conn);

// A command-2 frame: FINS/TCP header, FINS header, command code, parameters.
std::vector<uint8_t> BuildRequest(uint8_t da1, uint8_t sa1, uint8_t sid, uint8_t mrc, uint8_t src,
                                  std::span<const uint8_t> params);
// The answer to request sid: the raw end code and the response data after it.
struct Reply {
  uint16_t endCode = 0;  // as received, flags included
  std::vector<uint8_t> data;
};
// Reads one reply; a non-zero masked end code is an EndCode error.
Result<Reply> ReadReply(platform::netx::Conn& conn, uint8_t sid);

}  // namespace kel::platform::fins
