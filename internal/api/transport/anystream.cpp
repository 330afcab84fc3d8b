// The two streams behind AnyStream: TLS over a TCP stream, and a tunnel's multiplexer
// stream.
#include "internal/api/transport/anystream.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "internal/api/transport/httpserver_impl.hpp"
#include "internal/platform/mux/session.hpp"

namespace kel::api {

void AnyStream::doneNow(IOHandler h) {
  // Nothing to move: done at once, but never from inside the call.
  net::post(ex_, net::append(std::move(h), beast::error_code(), size_t{0}));
}

namespace {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

class TLSImpl final : public AnyStream::Impl {
 public:
  TLSImpl(tcp::socket socket, ssl::context& ctx) : s_(beast::tcp_stream(std::move(socket)), ctx) {}

  AnyStream::executor_type Executor() override { return s_.get_executor(); }
  bool TLS() const override { return true; }
  void AsyncReadSome(const AnyStream::ReadBufs& b, AnyStream::IOHandler h) override {
    s_.async_read_some(b, onStream(std::move(h)));
  }
  void AsyncWriteSome(const AnyStream::WriteBufs& b, AnyStream::IOHandler h) override {
    s_.async_write_some(b, onStream(std::move(h)));
  }
  void AsyncHandshake(AnyStream::DoneHandler h) override {
    s_.async_handshake(ssl::stream_base::server, onStream(std::move(h)));
  }
  void ExpiresAfter(std::chrono::steady_clock::duration d) override { lowest().expires_after(d); }
  void ExpiresNever() override { lowest().expires_never(); }
  void CloseTransport() override { closeTransport(lowest()); }
  void CloseSocket() override { beast::close_socket(lowest()); }
  void ShutdownSend(beast::error_code& ec) override { shutdownSend(lowest(), ec); }
  void AwaitPeerGone(std::function<bool()> watching, std::function<void()> gone) override {
    awaitPeerGone(lowest(), std::move(watching), std::move(gone));
  }
  void CancelPeerWatch() override { cancelPeerWatch(lowest()); }
  void Teardown(beast::role_type role, beast::error_code& ec) override {
    using beast::websocket::teardown;
    teardown(role, s_, ec);
  }
  // Beast's TLS teardown written out (TLS shut-down, then the TCP stream's teardown, the
  // first error kept): clang 16 takes the TLS stream's friend declaration of
  // async_teardown and its definition for two overloads and refuses the call.
  void AsyncTeardown(beast::role_type role, AnyStream::DoneHandler h) override {
    s_.async_shutdown(onStream([this, role, h = std::move(h)](beast::error_code ec) mutable {
      using beast::websocket::async_teardown;
      async_teardown(role, lowest(),
                     onStream([ec, h = std::move(h)](beast::error_code ec2) mutable {
                       std::move(h)(ec ? ec : ec2);
                     }));
    }));
  }

 private:
  // Beast's TCP stream posts to a handler's own executor and needs it to be a full I/O
  // executor, which a type-erased handler's is not: the handlers run on the stream's.
  template <class H>
  net::executor_binder<H, AnyStream::executor_type> onStream(H h) {
    return net::bind_executor(s_.get_executor(), std::move(h));
  }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(s_); }
  TLSStream s_;
};

// A tunnel stream's peer leaving is seen by the session's own reads: requests over the
// tunnel are not watched while their handler runs.
class TunnelImpl final : public AnyStream::Impl {
 public:
  explicit TunnelImpl(platform::mux::Stream s) : s_(std::move(s)) {}

  AnyStream::executor_type Executor() override { return s_.get_executor(); }
  bool TLS() const override { return false; }
  void AsyncReadSome(const AnyStream::ReadBufs& b, AnyStream::IOHandler h) override {
    s_.async_read_some(b, std::move(h));
  }
  void AsyncWriteSome(const AnyStream::WriteBufs& b, AnyStream::IOHandler h) override {
    s_.async_write_some(b, std::move(h));
  }
  void AsyncHandshake(AnyStream::DoneHandler h) override {
    net::post(s_.get_executor(),
              net::append(std::move(h), beast::error_code(net::error::operation_not_supported)));
  }
  void ExpiresAfter(std::chrono::steady_clock::duration d) override { s_.expires_after(d); }
  void ExpiresNever() override { s_.expires_never(); }
  void CloseTransport() override { s_.Close(); }
  void CloseSocket() override { s_.Close(); }
  void ShutdownSend(beast::error_code& ec) override {
    ec = {};
    s_.CloseWrite();
  }
  void AwaitPeerGone(std::function<bool()>, std::function<void()>) override {}
  void CancelPeerWatch() override {}
  // The closing handshake's last step: nothing more is sent, and the stream is done.
  void Teardown(beast::role_type, beast::error_code& ec) override {
    ec = {};
    s_.Close();
  }
  void AsyncTeardown(beast::role_type, AnyStream::DoneHandler h) override {
    s_.Close();
    net::post(s_.get_executor(), net::append(std::move(h), beast::error_code()));
  }

 private:
  platform::mux::Stream s_;
};

}  // namespace

AnyStream NewTLSStream(tcp::socket socket, ssl::context& tls) {
  return AnyStream(std::make_unique<TLSImpl>(std::move(socket), tls));
}

AnyStream NewTunnelStream(platform::mux::Stream stream) {
  return AnyStream(std::make_unique<TunnelImpl>(std::move(stream)));
}

}  // namespace kel::api
