// HTTPS and tunnel connections behind one stream type, so that the HTTP session and the
// WebSocket connection compile once for both, and the TLS stream's own operations once,
// in anystream.cpp. Plain connections keep a session of their own: they are the fast
// path. Part of the socket layer: only the httpserver* and wsconn* files include it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "internal/platform/asio/buflist.hpp"

namespace kel::platform::mux {
class Stream;
}

namespace kel::api {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using ReadBufs = platform::BufList<boost::asio::mutable_buffer>;
  using WriteBufs = platform::BufList<boost::asio::const_buffer>;
  using IOHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  struct Impl {
    virtual ~Impl() = default;
    virtual executor_type Executor() = 0;
    virtual bool TLS() const = 0;
    // Empty lists never reach these.
    virtual void AsyncReadSome(const ReadBufs& b, IOHandler h) = 0;
    virtual void AsyncWriteSome(const WriteBufs& b, IOHandler h) = 0;
    virtual void AsyncHandshake(DoneHandler h) = 0;
    virtual void ExpiresAfter(std::chrono::steady_clock::duration d) = 0;
    virtual void ExpiresNever() = 0;
    // Both ways shut down, then closed.
    virtual void CloseTransport() = 0;
    // Closed at once (Beast's close_socket).
    virtual void CloseSocket() = 0;
    virtual void ShutdownSend(boost::system::error_code& ec) = 0;
    virtual void AwaitPeerGone(std::function<bool()> watching, std::function<void()> gone) = 0;
    virtual void CancelPeerWatch() = 0;
    virtual void Teardown(boost::beast::role_type role, boost::system::error_code& ec) = 0;
    virtual void AsyncTeardown(boost::beast::role_type role, DoneHandler h) = 0;
  };

  explicit AnyStream(std::unique_ptr<Impl> impl) : ex_(impl->Executor()), impl_(std::move(impl)) {}
  // A moved-from stream keeps its executor, as Asio's own I/O objects do: a session that
  // handed its stream to a WebSocket may still be asked to stop, which posts to it.
  AnyStream(AnyStream&& o) noexcept : ex_(o.ex_), impl_(std::move(o.impl_)) {}
  AnyStream& operator=(AnyStream&& o) noexcept {
    ex_ = o.ex_;
    impl_ = std::move(o.impl_);
    return *this;
  }

  executor_type get_executor() const { return ex_; }
  bool IsTLS() const { return impl_->TLS(); }
  Impl& impl() { return *impl_; }

  template <class Seq, class Token>
  auto async_read_some(const Seq& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IOHandler h, const ReadBufs& l) {
          if (l.empty()) return doneNow(std::move(h));
          impl_->AsyncReadSome(l, std::move(h));
        },
        token, ReadBufs::Of(b));
  }
  template <class Seq, class Token>
  auto async_write_some(const Seq& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IOHandler h, const WriteBufs& l) {
          if (l.empty()) return doneNow(std::move(h));
          impl_->AsyncWriteSome(l, std::move(h));
        },
        token, WriteBufs::Of(b));
  }
  // The server's side of the TLS handshake (TLS streams only).
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](DoneHandler h) { impl_->AsyncHandshake(std::move(h)); }, token);
  }

  void expires_after(std::chrono::steady_clock::duration d) { impl_->ExpiresAfter(d); }
  void expires_never() { impl_->ExpiresNever(); }

 private:
  void doneNow(IOHandler h);

  executor_type ex_;
  std::unique_ptr<Impl> impl_;
};

// A TLS server stream over an accepted socket (handshake still to come), and a
// multiplexer stream of the remote-access tunnel.
AnyStream NewTLSStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);
AnyStream NewTunnelStream(platform::mux::Stream stream);

// The transport operations the connection templates call on their stream's lowest
// layer (found by ADL), and what Beast's WebSocket stream asks of the layer below it.
inline void closeTransport(AnyStream& s) { s.impl().CloseTransport(); }
inline void shutdownSend(AnyStream& s, boost::system::error_code& ec) { s.impl().ShutdownSend(ec); }
template <class Watching, class Gone>
void awaitPeerGone(AnyStream& s, Watching watching, Gone gone) {
  s.impl().AwaitPeerGone(std::move(watching), std::move(gone));
}
inline void cancelPeerWatch(AnyStream& s) { s.impl().CancelPeerWatch(); }
inline void beast_close_socket(AnyStream& s) { s.impl().CloseSocket(); }
inline void teardown(boost::beast::role_type role, AnyStream& s, boost::system::error_code& ec) {
  s.impl().Teardown(role, ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& s, Handler&& h) {
  s.impl().AsyncTeardown(role, AnyStream::DoneHandler(std::forward<Handler>(h)));
}

}  // namespace kel::api
