// libFuzzer entry point for the FINS readers of outside input: the handshake
// and reply readers the driver uses, and framebench's request handling. Built into a fuzzer with
// clang
// (-fsanitize=fuzzer) and run over the committed corpus by fuzz_test.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/driver/fins/framebench/server.hpp"
#include "internal/driver/testing/byteconn.hpp"
#include "internal/platform/fins/wire.hpp"

namespace {

using namespace kel;

uint32_t be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  {  // A handshake answer, then replies to SID 1, 2, 3, ... until the stream ends.
    driver::testing::ByteConn conn(in, 3, 5);
    (void)platform::fins::ReadHandshake(conn);
    for (size_t i = 0; i <= size; ++i) {
      auto r = platform::fins::ReadReply(conn, static_cast<uint8_t>(i + 1));
      if (r && r->data.size() > platform::fins::kMaxReplyLength) __builtin_trap();
      if (!r && platform::netx::IsEndOfStream(r.err())) break;
    }
  }
  {  // framebench: frames as its server frames them.
    static driver::fins::framebench::Server* bench = new driver::fins::framebench::Server();
    size_t pos = 0;
    while (size - pos >= 16) {
      const uint8_t* h = data + pos;
      const uint32_t n = be32(h + 4), cmd = be32(h + 8);
      if (n < driver::fins::framebench::kMinLength || n > driver::fins::framebench::kMaxLength ||
          (cmd != 0 && cmd != 2) || size - pos - 16 < n - 8)
        break;
      auto reply = bench->Answer(in.subspan(pos, 16), in.subspan(pos + 16, n - 8));
      if (std::memcmp(h, "FINS", 4) != 0) {
        if (reply) __builtin_trap();
        break;
      }
      if (!reply || reply->size() < 16 || be32(reply->data() + 4) != reply->size() - 8)
        __builtin_trap();
      pos += 16 + (n - 8);
    }
    (void)bench->Handle(in);
  }
  return 0;
}
