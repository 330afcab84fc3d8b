// libFuzzer entry point for the FINS readers of outside input: the driver's handshake
// and reply readers, and framebench's request handling. Built into a fuzzer with clang
// (-fsanitize=fuzzer) and run over the committed corpus by fuzz_test.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/driver/fins/fins.hpp"
#include "internal/driver/fins/framebench/server.hpp"

namespace {

using namespace kel;

// The input as a stream that hands out a few bytes per read.
class Bytes final : public netx::Conn {
 public:
  explicit Bytes(std::span<const uint8_t> b) : b_(b) {}
  Err Close() override { return {}; }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ >= b_.size()) return netx::ErrEndOfStream();
    const size_t k = std::min({buf.size(), b_.size() - at_, size_t{3} + at_ % 5});
    std::memcpy(buf.data(), b_.data() + at_, k);
    at_ += k;
    return k;
  }
  Err SetDeadline(core::SteadyTime) override { return {}; }
  Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  void Interrupt() override {}
  void ClearInterrupt() override {}
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

uint32_t be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  {  // A handshake answer, then replies to SID 1, 2, 3, ... until the stream ends.
    Bytes conn(in);
    (void)driver::fins::ReadHandshake(conn);
    for (size_t i = 0; i <= size; ++i) {
      auto r = driver::fins::ReadReply(conn, static_cast<uint8_t>(i + 1));
      if (r && r->data.size() > driver::fins::kMaxReplyLength) __builtin_trap();
      if (!r && netx::IsEndOfStream(r.err())) break;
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
