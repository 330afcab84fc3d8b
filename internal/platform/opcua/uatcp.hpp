// UA-TCP framing (binary mapping 7.1): the eight-byte header of HEL, ACK, ERR, OPN, MSG and CLO
// chunks with their final, continued and abort flags. Only this file touches the
// connection; every size is checked against the limits before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::platform::opcua {

// Bytes of the header every chunk starts with.
inline constexpr size_t kChunkHeader = 8;

// What this client announces and accepts.
struct Limits {
  uint32_t ReceiveBuffer = 65535;  // largest chunk we accept
  uint32_t SendBuffer = 65535;
  size_t MaxMessage = 16 << 20;  // a whole message over all its chunks
  size_t MaxChunks = 4096;
};

struct Chunk {
  std::string Type;  // "HEL", "ACK", "ERR", "OPN", "MSG" or "CLO"
  char Flag = 'F';   // 'F' final, 'C' more follow, 'A' abort
  std::string Body;  // after the eight-byte header
};

// A status code from the peer (ERR message, abort chunk or a bad service result).
struct StatusError final : ErrorValue {
  uint32_t Status = 0;
  std::string Reason;
  StatusError(uint32_t s, std::string r) : Status(s), Reason(std::move(r)) {}
  std::string Text() const override;
};
kel::Err NewStatusError(uint32_t status, std::string reason);

// The header and body of one chunk to send.
std::string EncodeChunk(std::string_view type, char flag, std::string_view body);

// Checks an eight-byte header against maxChunk and gives the body length that follows.
Result<size_t> ParseHeader(std::string_view header, uint32_t maxChunk, Chunk& out);

// Reads one whole chunk. A chunk larger than maxChunk, or of an unknown type, is refused
// before its body is read.
Result<Chunk> ReadChunk(platform::netx::Conn& c, uint32_t maxChunk);

// The status error carried by an ERR body or an abort chunk (status code, reason).
kel::Err ErrorOf(std::string_view body);

}  // namespace kel::platform::opcua
