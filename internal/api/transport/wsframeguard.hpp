// The layer under Beast's WebSocket stream that follows the client's frame heads as the
// bytes come in. Beast reads a 64-bit payload length with its top bit set as a length
// and would wait for 2^63 bytes, until the read time-out; RFC 6455 5.2 says that bit
// must be 0. Such a length is cleared on its way up, and Beast refuses a 64-bit length
// under 65536 as not minimal: the connection fails with 1002 at once, as it does for
// every other malformed frame head. Part of the socket layer (httpserver_ws.hpp).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kel::api::ws_detail {

// Where the reader stands in the client's frames (RFC 6455 5.2). Pure: no I/O.
class FrameHeads {
 public:
  // Follows n bytes just read, clearing a 64-bit length whose top bit is set.
  void Watch(uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
      switch (st_) {
        case St::First:
          i++;
          st_ = St::Second;
          break;
        case St::Second: {
          uint8_t b = p[i++];
          masked_ = (b & 0x80) != 0;
          uint8_t len = b & 0x7f;
          left_ = 0;
          clear_ = false;
          if (len == 126 || len == 127) {
            need_ = len == 126 ? 2 : 8;
            st_ = St::Length;
          } else {
            left_ = len;
            afterLength();
          }
          break;
        }
        case St::Length:
          if (need_ == 8 && (p[i] & 0x80)) clear_ = true;
          if (clear_) p[i] = 0;
          left_ = left_ << 8 | p[i++];
          if (--need_ == 0) afterLength();
          break;
        case St::Mask: {
          size_t k = std::min<size_t>(need_, n - i);
          i += k;
          need_ -= static_cast<int>(k);
          if (need_ == 0) afterMask();
          break;
        }
        case St::Payload: {
          size_t k = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
          i += k;
          left_ -= k;
          if (left_ == 0) st_ = St::First;
          break;
        }
      }
    }
  }

 private:
  enum class St : uint8_t { First, Second, Length, Mask, Payload };
  void afterLength() {
    if (masked_) {
      need_ = 4;
      st_ = St::Mask;
    } else {
      afterMask();
    }
  }
  void afterMask() { st_ = left_ ? St::Payload : St::First; }

  St st_ = St::First;
  bool masked_ = false;
  bool clear_ = false;
  int need_ = 0;       // length or mask bytes still to come
  uint64_t left_ = 0;  // the length read so far, then the payload bytes still to come
};

template <class Next>
class FrameGuard {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  explicit FrameGuard(Next&& next) : next_(std::move(next)) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        readOp<Buffers>{this, b, false}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return next_.async_write_some(b, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  struct readOp {
    FrameGuard* g;
    Buffers bufs;
    bool started;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        // The operation moves self: the buffers it reads into are taken from a copy.
        Buffers b = bufs;
        g->next_.async_read_some(b, std::move(self));
        return;
      }
      size_t left = n;
      for (auto it = boost::asio::buffer_sequence_begin(bufs);
           left > 0 && it != boost::asio::buffer_sequence_end(bufs); ++it) {
        boost::asio::mutable_buffer mb(*it);
        size_t k = std::min(left, mb.size());
        g->heads_.Watch(static_cast<uint8_t*>(mb.data()), k);
        left -= k;
      }
      self.complete(ec, n);
    }
  };

  Next next_;
  FrameHeads heads_;
};

// What Beast's stream asks of the layer below it, passed on to the guarded stream.
template <class Next>
void teardown(boost::beast::role_type role, FrameGuard<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameGuard<Next>& s, Handler&& h) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

}  // namespace kel::api::ws_detail
