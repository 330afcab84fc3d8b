// A connection that reads out given bytes in small pieces and swallows writes: the
// drivers' fuzz entries feed their reply readers through it, so that reads across
// pieces are exercised too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "internal/platform/netx/netx.hpp"

namespace kel::driver::testing {

class ByteConn final : public platform::netx::Conn {
 public:
  // A read at offset at gives min + at % spread bytes, or fewer when fewer are asked or left.
  ByteConn(std::span<const uint8_t> bytes, size_t min, size_t spread)
      : b_(bytes), min_(min), spread_(spread) {}
  Err Close() override { return {}; }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ >= b_.size()) return platform::netx::ErrEndOfStream();
    const size_t k = std::min({buf.size(), b_.size() - at_, min_ + at_ % spread_});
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
  size_t min_, spread_;
  size_t at_ = 0;
};

}  // namespace kel::driver::testing
