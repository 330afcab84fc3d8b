// A session transport over a plain TCP socket (tests, benchmarks and test peers).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "internal/platform/mux/session.hpp"

namespace kel::platform::mux {

class TCPTransport final : public Transport {
 public:
  explicit TCPTransport(net::ip::tcp::socket s) : s_(std::move(s)) {}
  void ReadSome(net::mutable_buffer buf, std::function<void(ErrorCode, size_t)> done) override;
  void Write(net::const_buffer data, std::function<void(ErrorCode)> done) override;
  void Close() override;

 private:
  net::ip::tcp::socket s_;
};

}  // namespace kel::platform::mux
