// Frame header codec and reader of the stream multiplexer.
#include "internal/platform/mux/frame.hpp"

#include <algorithm>
#include <cstring>

namespace kel::platform::mux {

namespace {

// Turns frame headers into 12 big-endian bytes and back, and cuts an incoming byte stream into
// headers and data bodies. Feed keeps its place between calls in have_, the header bytes gathered,
// and left_, the body bytes still due, so a frame may be split anywhere.
void put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void put32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
uint16_t get16(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((u[0] << 8) | u[1]);
}
uint32_t get32(const char* p) {
  // Read as unsigned, since a signed char of 0x80 or more would be sign-extended and spoil the
  // higher bytes.
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

}  // namespace

void EncodeHeader(const Header& h, char out[kHeaderSize]) {
  out[0] = static_cast<char>(h.version);
  out[1] = static_cast<char>(h.type);
  put16(out + 2, h.flags);
  put32(out + 4, h.stream);
  put32(out + 8, h.length);
}

void AppendFrame(std::string& out, const Header& h, std::string_view body) {
  char hdr[kHeaderSize];
  EncodeHeader(h, hdr);
  out.append(hdr, kHeaderSize);
  out.append(body);
}

Result<Header> DecodeHeader(const char in[kHeaderSize]) {
  Header h;
  h.version = static_cast<uint8_t>(in[0]);
  if (h.version != kVersion) return kel::Err::Newf("mux: unsupported frame version {}", h.version);
  auto type = static_cast<uint8_t>(in[1]);
  // Checked before the cast, so a decoded Type is one of the named values.
  if (type > kMaxType) return kel::Err::Newf("mux: unknown frame type {}", type);
  h.type = static_cast<Type>(type);
  h.flags = get16(in + 2);
  h.stream = get32(in + 4);
  h.length = get32(in + 8);
  return h;
}

kel::Err FrameReader::Feed(const char* p, size_t n, Sink& sink) {
  while (n > 0) {
    if (left_ > 0) {
      size_t take = std::min<size_t>(left_, n);
      // Lowered before the call, because the sink's last argument is derived from it.
      left_ -= static_cast<uint32_t>(take);
      if (kel::Err err = sink.OnData(cur_, p, take, left_ == 0)) return err;
      p += take;
      n -= take;
      continue;
    }
    // With 5 header bytes held and 20 given, this takes 7 and leaves 13 for the body or the next
    // frame.
    size_t take = std::min(kHeaderSize - have_, n);
    std::memcpy(hdr_ + have_, p, take);
    have_ += take;
    p += take;
    n -= take;
    if (have_ < kHeaderSize) break;
    have_ = 0;
    Result<Header> h = DecodeHeader(hdr_);
    if (!h) return h.err();
    cur_ = *h;
    if (kel::Err err = sink.OnHeader(cur_)) return err;
    // In the other types length is a plain number, such as a ping's number or a credit; counting
    // it as body would swallow the frames that follow.
    if (cur_.type == Type::Data) {
      left_ = cur_.length;
      if (left_ == 0)
        if (kel::Err err = sink.OnData(cur_, p, 0, true)) return err;
    }
  }
  return {};
}

}  // namespace kel::platform::mux
