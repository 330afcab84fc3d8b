// AMS/TCP frames, the reply reader and ADS codes as errors.
#include "internal/platform/ads/wire.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kel::platform::ads {

// Neither reader checks bounds: b must hold the two bytes (four for U32) from off on.
uint16_t U16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

uint32_t U32(std::span<const uint8_t> b, size_t off) {
  // Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or more
  // would reach the sign bit.
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  // Lowest byte first: 0x12345678 is appended as 78 56 34 12.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The data length comes from data, and h.dataLength is ignored. The field order has to match the
// offsets in ParseAmsHeader().
std::vector<uint8_t> BuildFrame(const AmsHeader& h, std::span<const uint8_t> data) {
  std::vector<uint8_t> f;
  f.reserve(kHeaderSize + data.size());
  PutU16(f, 0);
  // The length does not count the six bytes of the AMS/TCP header itself: four bytes of data give
  // 36 here and a frame of 42 bytes.
  PutU32(f, static_cast<uint32_t>(32 + data.size()));
  f.insert(f.end(), h.target.begin(), h.target.end());
  PutU16(f, h.targetPort);
  f.insert(f.end(), h.source.begin(), h.source.end());
  PutU16(f, h.sourcePort);
  PutU16(f, h.command);
  PutU16(f, h.state);
  PutU32(f, static_cast<uint32_t>(data.size()));
  PutU32(f, h.errorCode);
  PutU32(f, h.invoke);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// Offsets count from the start of the frame, so the AMS/TCP header is skipped. Nothing is checked
// here; ReadReply() passes a full header whose length it has tested.
AmsHeader ParseAmsHeader(std::span<const uint8_t> b) {
  AmsHeader h;
  std::copy_n(b.begin() + 6, 6, h.target.begin());
  h.targetPort = U16(b, 12);
  std::copy_n(b.begin() + 14, 6, h.source.begin());
  h.sourcePort = U16(b, 20);
  h.command = U16(b, 22);
  h.state = U16(b, 24);
  h.dataLength = U32(b, 26);
  h.errorCode = U32(b, 30);
  h.invoke = U32(b, 34);
  return h;
}

std::string AdsError::Text() const { return fmt::format("ADS error 0x{:X}", code); }

kel::Err NewAdsError(uint32_t code) { return kel::Err::Of(AdsError(code)); }

// *code is left untouched when the result is false.
bool AdsCodeOf(const kel::Err& err, uint32_t* code) {
  const auto* a = As<AdsError>(err);
  if (!a) return false;
  *code = a->code;
  return true;
}

bool IsLinkCode(uint32_t code) {
  return code == 0x6 || code == 0x7 || code == 0x12 || code == 0x745;
}

const kel::Err& ErrNotAms() {
  // Built once, on the first call, which C++ makes safe across threads; later calls return the
  // same object. The other fixed errors below work the same way.
  static const kel::Err e = kel::Err::New("the device did not answer in AMS/TCP");
  return e;
}
const kel::Err& ErrShortReply() {
  static const kel::Err e = kel::Err::New("short ADS reply");
  return e;
}
const kel::Err& ErrShortSumReply() {
  static const kel::Err e = kel::Err::New("short ADS sum reply");
  return e;
}
const kel::Err& ErrNotConnected() {
  static const kel::Err e = kel::Err::New("not connected");
  return e;
}

const kel::Err& ErrLongReply() {
  static const kel::Err e = kel::Err::New("ADS reply longer than its request can be answered");
  return e;
}

uint32_t ReplyLimit(uint16_t cmd, uint32_t readLength) {
  switch (cmd) {
    case kCmdRead:
    case kCmdReadWrite:
      // readLength is capped before the addition, since 8 + 0xFFFFFFFF would wrap to 7. A read of
      // 100 bytes allows 108.
      return 8 + std::min(readLength, kMaxAmsLength);  // result, length, the data
    case kCmdReadState:
      return 8;  // result, ADS state, device state
    default:
      return 4;  // the result alone
  }
}

namespace {

// Reads and drops n bytes through a small buffer.
kel::Err skip(platform::netx::Conn& conn, size_t n) {
  uint8_t buf[4096];
  while (n > 0) {
    const size_t k = std::min(n, sizeof buf);
    if (auto r = platform::netx::ReadFull(conn, std::span(buf, k)); r.err) return r.err;
    n -= k;
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> ReadReply(platform::netx::Conn& conn, uint32_t invoke,
                                       uint32_t limit) {
  uint8_t head[kHeaderSize];
  for (;;) {
    auto r = platform::netx::ReadFull(conn, head);
    if (r.err) return r.err;
    const uint32_t length = U32(head, 2);
    // The lower bound also protects the subtraction below: a length of 31 would wrap to a huge
    // unsigned size.
    if (length < kMinAmsLength || length > kMaxAmsLength) return ErrNotAms();
    const size_t size = length - 32;
    const AmsHeader h = ParseAmsHeader(head);
    // Both tests are needed: a request coming from the other side may carry the same invoke id but
    // lacks the response bit.
    const bool ours = (h.state & kStateResponse) != 0 && h.invoke == invoke;
    // Only the reply awaited takes memory, and no more than its request can be answered
    // with: a header alone cannot make the reader hold megabytes.
    Err e;
    std::vector<uint8_t> data;
    if (!ours) {
      e = skip(conn, size);
    } else if (size > limit) {
      // The data stays unread, so the stream is no longer at a frame boundary and another
      // ReadReply() on this connection would take data for a header.
      return ErrLongReply();
    } else {
      data.resize(size);
      e = platform::netx::ReadFull(conn, data).err;
    }
    // The header has already arrived, so an end of stream here cuts a frame in two and is reported
    // as unexpected. One before a header is passed on as it is.
    if (e)
      return Is(e, platform::netx::ErrEndOfStream()) ? platform::netx::ErrUnexpectedEndOfStream()
                                                     : e;
    if (!ours) continue;
    // The AMS error is tested before the data size, so a failed reply without data gives its code
    // and not ErrShortReply().
    if (h.errorCode != 0) return NewAdsError(h.errorCode);
    if (data.size() < 4) return ErrShortReply();
    if (uint32_t result = U32(data, 0); result != 0) return NewAdsError(result);
    // Just the result code is removed. For a read, the returned bytes still begin with the
    // four-byte length of the data.
    data.erase(data.begin(), data.begin() + 4);
    return data;
  }
}

}  // namespace kel::platform::ads
