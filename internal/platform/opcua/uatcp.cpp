// UA-TCP chunk framing with its size checks.
#include "internal/platform/opcua/uatcp.hpp"

#include <fmt/format.h>

#include "internal/platform/opcua/binary.hpp"
#include "internal/platform/opcua/status.hpp"
#include "internal/platform/opcua/types.hpp"

namespace kel::platform::opcua {

namespace {
// ParseHeader accepts these six codes and no others, compared byte for byte, so lower case letters
// are refused.
constexpr std::string_view kTypes[] = {"HEL", "ACK", "ERR", "OPN", "MSG", "CLO"};
}  // namespace

// A status that StatusName knows prints its name followed by the hex code, an unknown one the code
// alone. A non-empty reason follows after a colon.
std::string StatusError::Text() const {
  std::string_view name = StatusName(Status);
  std::string t = name.empty() ? fmt::format("opcua: status 0x{:08X}", Status)
                               : fmt::format("opcua: {} (0x{:08X})", name, Status);
  if (!Reason.empty()) t += ": " + Reason;
  return t;
}

kel::Err NewStatusError(uint32_t status, std::string reason) {
  return kel::Err::Of(StatusError(status, std::move(reason)));
}

// The size field counts the header as well as the body, so a body of 10 bytes is announced as 18.
std::string EncodeChunk(std::string_view type, char flag, std::string_view body) {
  Writer w;
  w.Raw(type.substr(0, 3));
  w.Byte(static_cast<uint8_t>(flag));
  w.UInt32(static_cast<uint32_t>(kChunkHeader + body.size()));
  w.Raw(body);
  return std::move(w.Bytes());
}

// Type and Flag are stored in out before they are tested, so after an error out may hold refused
// values. A size field of 18 gives a body length of 10.
Result<size_t> ParseHeader(std::string_view header, uint32_t maxChunk, Chunk& out) {
  if (header.size() < kChunkHeader) return Err::New("opcua: short chunk header");
  out.Type = std::string(header.substr(0, 3));
  out.Flag = header[3];
  bool known = false;
  for (std::string_view t : kTypes) known = known || t == out.Type;
  if (!known) return Err::New("opcua: not a UA-TCP message");
  if (out.Flag != 'F' && out.Flag != 'C' && out.Flag != 'A')
    return Err::New("opcua: unknown chunk type");
  Reader r(header.substr(4, 4));
  const uint32_t size = r.UInt32();
  // A size below 8 would wrap around in the unsigned subtraction at the end and come out as a huge
  // length.
  if (size < kChunkHeader) return Err::New("opcua: chunk shorter than its header");
  if (size > maxChunk)
    return Err::Newf("opcua: chunk of {} bytes over the limit {}", size, maxChunk);
  return size_t(size) - kChunkHeader;
}

Result<Chunk> ReadChunk(platform::netx::Conn& c, uint32_t maxChunk) {
  uint8_t hdr[kChunkHeader];
  if (auto r = platform::netx::ReadFull(c, hdr); r.err) return r.err;
  Chunk ch;
  auto n =
      ParseHeader(std::string_view(reinterpret_cast<const char*>(hdr), kChunkHeader), maxChunk, ch);
  if (!n) return n.err();
  // ParseHeader has already held the length to maxChunk less the header, which bounds this
  // allocation.
  ch.Body.resize(*n);
  // A size field of exactly 8 is a complete chunk with an empty body, so there is no second read.
  if (*n > 0) {
    auto r = platform::netx::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(ch.Body.data()), *n));
    if (r.err) return r.err;
  }
  return ch;
}

namespace {
// Some servers answer a refused OPN with an "ERR" chunk that carries a whole unsecured
// message: channel id, asymmetric security header, sequence header and a ServiceFault.
kel::Err faultInErr(std::string_view body) {
  // The fields ahead of the message are read just to move past them, so their order and types must
  // match the layout.
  Reader r(body);
  r.UInt32();      // channel id
  r.String();      // security policy
  r.ByteString();  // sender certificate
  r.ByteString();  // receiver thumbprint
  r.UInt32();      // sequence number
  r.UInt32();      // request id
  if (MessageType(r) != id::ServiceFault) return {};
  ServiceFault f;
  Decode(r, f);
  // An empty result sends ErrorOf back to its own reading of the body.
  if (r.Err() || !IsBad(f.Header.ServiceResult)) return {};
  std::string reason = f.Header.StringTable.empty() ? std::string() : f.Header.StringTable[0];
  return NewStatusError(f.Header.ServiceResult, std::move(reason));
}
}  // namespace

kel::Err ErrorOf(std::string_view body) {
  Reader r(body);
  const uint32_t status = r.UInt32();
  std::string reason = r.String();
  // A plain ERR body starts with a bad status. If the first four bytes are not one, they may be
  // the channel id of a wrapped fault, so the body is parsed again from its start.
  if (!IsBad(status))
    if (kel::Err e = faultInErr(body)) return e;
  // Tested after the wrapped fault has had its chance, since such a body need not read as a status
  // and a string.
  if (r.Err()) return Err::Wrap(r.Err(), "opcua: broken error message");
  return NewStatusError(status, std::move(reason));
}

}  // namespace kel::platform::opcua
