// FINS/TCP frames: the node address handshake, the command frame and the reply reader.
#include "internal/platform/fins/wire.hpp"

#include <fmt/format.h>

namespace kel::platform::fins {

namespace {

// Big-endian. There is no bounds check, so b must reach off + 3; readHeader uses offsets 4 and 12
// of its 16 bytes.
uint32_t be32(std::span<const uint8_t> b, size_t off) {
  return (static_cast<uint32_t>(b[off]) << 24) | (static_cast<uint32_t>(b[off + 1]) << 16) |
         (static_cast<uint32_t>(b[off + 2]) << 8) | static_cast<uint32_t>(b[off + 3]);
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The length field does not count itself or the magic, so callers pass the body size plus 8 for
// the command and error words.
std::vector<uint8_t> tcpHeader(uint32_t length, uint32_t command) {
  std::vector<uint8_t> f = {'F', 'I', 'N', 'S'};
  put32(f, length);
  put32(f, command);
  put32(f, 0);
  return f;
}

const kel::Err& errNotFins() {
  static const kel::Err e = kel::Err::New("the device did not answer in FINS/TCP");
  return e;
}

// A read that ends inside a frame: the stream ended after the header.
kel::Err midFrame(const kel::Err& err) {
  return Is(err, platform::netx::ErrEndOfStream()) ? platform::netx::ErrUnexpectedEndOfStream()
                                                   : err;
}

// Reads the 16-byte header: the magic and the error code checked, the length returned.
Result<uint32_t> readHeader(platform::netx::Conn& conn) {
  uint8_t head[kTcpHeader];
  // An end of stream here is passed on unchanged; midFrame rewrites it only once a header has been
  // read.
  if (auto r = platform::netx::ReadFull(conn, head); r.err) return r.err;
  if (head[0] != 'F' || head[1] != 'I' || head[2] != 'N' || head[3] != 'S') return errNotFins();
  if (const uint32_t code = be32(head, 12); code != 0) return kel::Err::Of(TcpError(code));
  return be32(head, 4);
}

}  // namespace

std::string EndCode::Text() const { return fmt::format("end code 0x{:04x}", code); }

std::string TcpError::Text() const { return fmt::format("FINS/TCP error 0x{:x}", code); }

std::vector<uint8_t> HandshakeRequest(uint8_t src) {
  std::vector<uint8_t> f = tcpHeader(12, 0);
  put32(f, src);
  return f;
}

Result<Nodes> ReadHandshake(platform::netx::Conn& conn) {
  auto length = readHeader(conn);
  if (!length) return length.err();
  // The lower bound guarantees 8 payload bytes, so indexes 3 and 7 exist; the upper one limits the
  // allocation.
  if (*length < 16 || *length > 64) return kel::Err::New("bad FINS/TCP node address reply");
  std::vector<uint8_t> payload(*length - 8);
  if (auto r = platform::netx::ReadFull(conn, payload); r.err) return midFrame(r.err);
  // Each node number is the low byte of a big-endian 32-bit word.
  return Nodes{payload[3], payload[7]};
}

std::vector<uint8_t> BuildRequest(uint8_t da1, uint8_t sa1, uint8_t sid, uint8_t mrc, uint8_t src,
                                  std::span<const uint8_t> params) {
  // With 4 parameter bytes the length is 8 + 12 + 4 = 24 and the whole frame 32 bytes.
  std::vector<uint8_t> f = tcpHeader(static_cast<uint32_t>(8 + 12 + params.size()), 2);
  f.reserve(kTcpHeader + 12 + params.size());
  // The order is fixed: sid sits at index 9, where ReadReply looks for it in the answer.
  const uint8_t head[] = {0x80, 0x00, 0x02, 0x00, da1, 0x00, 0x00, sa1, 0x00, sid, mrc, src};
  f.insert(f.end(), std::begin(head), std::end(head));
  f.insert(f.end(), params.begin(), params.end());
  return f;
}

Result<Reply> ReadReply(platform::netx::Conn& conn, uint8_t sid) {
  auto length = readHeader(conn);
  if (!length) return length.err();
  if (*length < kMinReplyLength || *length > kMaxReplyLength)
    return kel::Err::Newf("bad reply length {}", *length);
  std::vector<uint8_t> frame(*length - 8);
  if (auto r = platform::netx::ReadFull(conn, frame); r.err) return midFrame(r.err);
  // Ten header bytes, two of command code and two of end code come before the data. Lengths 8 to
  // 21 pass the range check above and are stopped here, before frame[9] is read.
  if (frame.size() < 14) return kel::Err::New("short FINS reply");
  if (frame[9] != sid) return kel::Err::New("FINS reply to another request");
  Reply out;
  out.endCode = static_cast<uint16_t>((frame[12] << 8) | frame[13]);
  // A raw 0x0040 masks to 0 and succeeds with the flag still in endCode; 0x1143 masks to 0x1103
  // and fails.
  if (const uint16_t masked = out.endCode & kEndCodeMask; masked != 0)
    return kel::Err::Of(EndCode(masked, out.endCode));
  out.data.assign(frame.begin() + 14, frame.end());
  return out;
}

}  // namespace kel::platform::fins
