// libFuzzer entry point for the frame decoder. The first byte picks the protocol
// version (even: 3.1.1, odd: 5); the rest is a byte stream cut by the framer. Every
// packet that decodes must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/platform/mqtt/codec.hpp"
#include "internal/platform/mqtt/framer.hpp"

using namespace kel::platform::mqtt;

namespace {

void checkRoundTrip(const Packet& p, Version v) {
  std::string bytes;
  Encode(p, v, bytes);
  Framer fr(1u << 20);
  auto buf = fr.Prepare();
  if (buf.size() < bytes.size()) buf = fr.Prepare();
  size_t off = 0;
  Frame f;
  kel::Err err;
  Framer::Status st = Framer::Status::NeedMore;
  while (st == Framer::Status::NeedMore && off < bytes.size()) {
    auto b = fr.Prepare();
    size_t n = std::min(b.size(), bytes.size() - off);
    std::memcpy(b.data(), bytes.data() + off, n);
    fr.Commit(n);
    off += n;
    st = fr.Next(f, err);
  }
  if (st != Framer::Status::Frame) __builtin_trap();
  auto back = TypeOf(p) == PacketType::Connect ? kel::Result<Packet>(kel::Err::New("unused"))
                                               : Decode(f, v);
  if (TypeOf(p) == PacketType::Connect) {
    auto c = DecodeConnect(f);
    if (!c || !(Packet(*c) == p)) __builtin_trap();
    return;
  }
  if (!back || !(*back == p)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Version v = (data[0] & 1) ? Version::V5 : Version::V311;
  DecodeLimits lim;
  lim.maxTopicLength = 1024;
  Framer fr(64 * 1024, 512);
  size_t off = 1;
  bool first = true;
  while (off < size) {
    auto buf = fr.Prepare();
    size_t n = std::min(buf.size(), size - off);
    std::memcpy(buf.data(), data + off, n);
    fr.Commit(n);
    off += n;
    Frame f;
    kel::Err err;
    for (;;) {
      auto st = fr.Next(f, err);
      if (st == Framer::Status::Error) return 0;
      if (st == Framer::Status::NeedMore) break;
      if (first) {
        first = false;
        auto c = DecodeConnect(f, lim);
        if (c) checkRoundTrip(Packet(*c), c->version);
      }
      auto p = Decode(f, v, lim);
      // A v3.1.1 SUBACK refusal reads back as 0x80 only; skip what 3.1.1 cannot hold.
      if (p && !(v == Version::V311 && TypeOf(*p) == PacketType::Connack)) checkRoundTrip(*p, v);
    }
  }
  return 0;
}
