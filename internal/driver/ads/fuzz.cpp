// libFuzzer entry point for the ADS decoders of outside input: the reply reader the
// driver uses, the symbol table parser and amsbench's request handling. Built into a fuzzer
// with clang (-fsanitize=fuzzer) and run over the committed corpus by fuzz_test.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/driver/ads/ads.hpp"
#include "internal/driver/ads/amsbench/server.hpp"
#include "internal/driver/testing/byteconn.hpp"
#include "internal/platform/ads/wire.hpp"

namespace wire = kel::platform::ads;

namespace {

using namespace kel;
using namespace kel::driver::ads;

amsbench::Server& bench() {
  static amsbench::Server* s = [] {
    auto* srv = new amsbench::Server();
    srv->SetNextHandle(4096);
    srv->Add("MAIN.counter", "DINT", 4);
    srv->Add("MAIN.running", "BOOL", 1);
    srv->Add("MAIN.program", "STRING(16)", 17);
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {  // Replies to invoke id 1, frame after frame.
    driver::testing::ByteConn conn(std::span(data, size), 1, 7);
    // As a read of 64 bytes bounds it.
    const uint32_t limit = wire::ReplyLimit(wire::kCmdRead, 64);
    for (size_t i = 0; i <= size; ++i) {
      auto r = wire::ReadReply(conn, 1, limit);
      if (!r && (platform::netx::IsEndOfStream(r.err()) || Is(r.err(), wire::ErrNotAms()) ||
                 Is(r.err(), wire::ErrLongReply())))
        break;
      if (r && r->size() + 4 > limit) __builtin_trap();
    }
  }
  (void)ParseSymbols(std::span<const uint8_t>(data, size));
  {  // amsbench: requests framed as its server frames them.
    amsbench::Server& s = bench();
    size_t pos = 0;
    while (size - pos >= 6) {
      const std::span<const uint8_t> head(data + pos, 6);
      const uint32_t n = wire::U32(head, 2);
      if (n < amsbench::kMinLength || n > amsbench::kMaxLength || size - pos - 6 < n) break;
      auto reply = s.Answer(head, std::span<const uint8_t>(data + pos + 6, n));
      if (!reply || reply->size() < 38 || wire::U32(*reply, 2) != reply->size() - 6)
        __builtin_trap();
      pos += 6 + n;
    }
    if (size >= 2)
      (void)s.Handle(static_cast<uint16_t>(data[0] | (data[1] << 8)),
                     std::span<const uint8_t>(data + 2, size - 2));
  }
  return 0;
}
