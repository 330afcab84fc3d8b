// TCP transport of the multiplexer session.
#include "internal/platform/mux/transport.hpp"

#include <boost/asio/write.hpp>

namespace kel::platform::mux {

// Passes session reads and writes to the socket's asynchronous operations, a write completing once
// all data is sent; Close ignores errors and makes pending operations finish early.
void TCPTransport::ReadSome(net::mutable_buffer buf, std::function<void(ErrorCode, size_t)> done) {
  s_.async_read_some(buf, std::move(done));
}

void TCPTransport::Write(net::const_buffer data, std::function<void(ErrorCode)> done) {
  net::async_write(s_, data, [done = std::move(done)](ErrorCode ec, size_t) { done(ec); });
}

void TCPTransport::Close() {
  ErrorCode ec;
  s_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
  s_.close(ec);
}

}  // namespace kel::platform::mux
