// libFuzzer entry point for the MC protocol readers of outside input: the response
// reader the driver uses and devbench's request handling. Built into a fuzzer with clang
// (-fsanitize=fuzzer) and run over the committed corpus by fuzz_test.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/driver/melsec/devbench/server.hpp"
#include "internal/driver/testing/byteconn.hpp"
#include "internal/platform/melsec/wire.hpp"

namespace {

using namespace kel;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  {  // Responses one after another until the stream ends or a frame is refused.
    driver::testing::ByteConn conn(in, 2, 7);
    for (size_t i = 0; i <= size; ++i) {
      auto r = platform::melsec::ReadReply(conn);
      if (r && r->size() > platform::melsec::kMaxReplyLength) __builtin_trap();
      if (!r && !As<platform::melsec::EndError>(r.err())) break;
    }
  }
  {  // devbench: frames as its server frames them.
    static driver::melsec::devbench::Server* bench = new driver::melsec::devbench::Server();
    size_t pos = 0;
    while (size - pos >= 9) {
      const size_t n = data[pos + 7] | (data[pos + 8] << 8);
      if (size - pos - 9 < n) break;
      auto reply = bench->Answer(in.subspan(pos, 9), in.subspan(pos + 9, n));
      if (reply.size() < 11 || size_t(reply[7] | (reply[8] << 8)) != reply.size() - 9)
        __builtin_trap();
      pos += 9 + n;
    }
    std::vector<uint8_t> out;
    (void)bench->Handle(in, &out);
  }
  return 0;
}
