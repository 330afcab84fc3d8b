// A multiplexer transport over a WebSocket: each write one binary message, the binary
// messages read in order as one byte stream; a text message or one over the limit ends
// it. Includes Beast: only dial.cpp and tests include it.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/platform/mux/session.hpp"

namespace kel::remote {

inline constexpr size_t kMaxMessage = 4 << 20;
inline constexpr size_t kWriteBuffer = 256 << 10;

// Shuts the connection down both ways and closes it (an AnyStream has its own).
inline void shutLowest(boost::beast::tcp_stream& tcp) {
  boost::beast::error_code ec;
  tcp.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  tcp.close();
}

template <class WS>
class WsTransport final : public platform::mux::Transport {
 public:
  explicit WsTransport(WS ws, std::shared_ptr<void> keep = nullptr)
      : ws_(std::move(ws)), keep_(std::move(keep)) {
    ws_.read_message_max(kMaxMessage);
    ws_.binary(true);
    // Each write goes out as one frame, masked (as a client must) through a buffer
    // large enough that a batch of mux frames takes a few system calls, not one per 4 KiB.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBuffer);
  }

  void ReadSome(boost::asio::mutable_buffer buf,
                std::function<void(platform::mux::ErrorCode, size_t)> done) override {
    if (buf_.size() > 0) {
      size_t n = boost::asio::buffer_copy(buf, buf_.data());
      buf_.consume(n);
      return boost::asio::post(ws_.get_executor(), [done, n] { done({}, n); });
    }
    ws_.async_read(buf_, [this, buf, done](platform::mux::ErrorCode ec, size_t) {
      if (ec) return done(ec, 0);
      if (!ws_.got_binary())
        return done(boost::system::errc::make_error_code(boost::system::errc::protocol_error), 0);
      size_t n = boost::asio::buffer_copy(buf, buf_.data());
      buf_.consume(n);
      done({}, n);
    });
  }

  void Write(boost::asio::const_buffer data,
             std::function<void(platform::mux::ErrorCode)> done) override {
    ws_.async_write(data, [done](platform::mux::ErrorCode ec, size_t) { done(ec); });
  }

  void Close() override { shutLowest(boost::beast::get_lowest_layer(ws_)); }

 private:
  WS ws_;
  std::shared_ptr<void> keep_;  // the TLS context, when any
  boost::beast::flat_buffer buf_;
};

}  // namespace kel::remote
