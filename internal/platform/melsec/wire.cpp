// MC protocol 3E binary frames: the request and the response reader.
#include "internal/platform/melsec/wire.hpp"

#include <fmt/format.h>

#include "internal/platform/melsec/bytes.hpp"

namespace kel::platform::melsec {

std::string EndError::Text() const { return fmt::format("end code 0x{:04x}", code); }

std::vector<uint8_t> BuildRequest(uint8_t network, uint8_t station, uint16_t command, uint16_t sub,
                                  std::span<const uint8_t> params) {
  std::vector<uint8_t> f = {0x50, 0x00, network, station, 0xFF, 0x03, 0x00};
  // 7 bytes of fixed prefix plus four 16-bit fields make the 15 bytes that precede params.
  f.reserve(15 + params.size());
  // Counts what follows the length field: timer, command and subcommand (6 bytes) plus params, so
  // the 6 bytes from DeviceParams give 12.
  PutU16(f, static_cast<uint16_t>(6 + params.size()));
  PutU16(f, 4);  // monitoring timer: 1 s in units of 250 ms
  PutU16(f, command);
  PutU16(f, sub);
  f.insert(f.end(), params.begin(), params.end());
  return f;
}

// The low 24 bits of number go out lowest byte first: 0x012345 becomes 45 23 01. Higher bits are
// dropped, so the caller keeps number within 24 bits and points within 16.
std::vector<uint8_t> DeviceParams(int64_t number, uint8_t code, int64_t points) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                            static_cast<uint8_t>(number >> 16), code};
  PutU16(p, static_cast<uint16_t>(points));
  return p;
}

Result<std::vector<uint8_t>> ReadReply(platform::netx::Conn& conn) {
  uint8_t head[kHeader];
  if (auto r = platform::netx::ReadFull(conn, head); r.err) return r.err;
  if (head[0] != 0xD0 || head[1] != 0x00)
    return kel::Err::Newf("the device did not answer in MC 3E binary frames (got {:#x} {:#x})",
                          head[0], head[1]);
  const uint16_t length = static_cast<uint16_t>(head[7] | (head[8] << 8));
  // The lower bound guarantees the two end code bytes read and erased below; the upper one caps
  // the allocation that a device's length field can cause.
  if (length < kMinReplyLength || length > kMaxReplyLength)
    return kel::Err::Newf("bad reply length {}", length);
  std::vector<uint8_t> body(length);
  // Once a header has announced a body, an end of stream means a cut frame, so it is reported as
  // unexpected.
  if (auto r = platform::netx::ReadFull(conn, body); r.err)
    return Is(r.err, platform::netx::ErrEndOfStream()) ? platform::netx::ErrUnexpectedEndOfStream()
                                                       : r.err;
  if (const uint16_t end = static_cast<uint16_t>(body[0] | (body[1] << 8)); end != 0)
    return kel::Err::Of(EndError(end));
  body.erase(body.begin(), body.begin() + 2);
  return body;
}

}  // namespace kel::platform::melsec
