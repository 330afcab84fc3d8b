// A byte stream behind one interface: a TCP socket or a TLS stream over another
// AnyStream. The dial's layers (proxy TLS, relay TLS, WebSocket) then compile once for
// this one type instead of once for every way of stacking them. Includes Asio: only
// dial.cpp includes it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <utility>

#include "internal/platform/asio/buflist.hpp"

namespace kel::remote {

using ReadBufs = platform::BufList<boost::asio::mutable_buffer>;
using WriteBufs = platform::BufList<boost::asio::const_buffer>;
using IOHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  struct Impl {
    virtual ~Impl() = default;
    virtual executor_type Executor() = 0;
    virtual size_t ReadSome(const ReadBufs& b, boost::system::error_code& ec) = 0;
    virtual size_t WriteSome(const WriteBufs& b, boost::system::error_code& ec) = 0;
    virtual void AsyncReadSome(const ReadBufs& b, IOHandler h) = 0;
    virtual void AsyncWriteSome(const WriteBufs& b, IOHandler h) = 0;
    // Shuts the socket at the bottom down both ways and closes it.
    virtual void Shut() = 0;
  };

  // Takes s over: a boost::asio::ip::tcp::socket or a stream whose next layer is an
  // AnyStream.
  template <class S>
  static AnyStream Of(S s);

  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;

  executor_type get_executor() { return impl_->Executor(); }
  // Asio's TLS stream asks its next layer for the lowest one.
  using lowest_layer_type = AnyStream;
  AnyStream& lowest_layer() { return *this; }
  const AnyStream& lowest_layer() const { return *this; }

  template <class Seq>
  size_t read_some(const Seq& b, boost::system::error_code& ec) {
    auto l = ReadBufs::Of(b);
    if (l.empty()) return ec = {}, 0;
    return impl_->ReadSome(l, ec);
  }
  template <class Seq>
  size_t write_some(const Seq& b, boost::system::error_code& ec) {
    auto l = WriteBufs::Of(b);
    if (l.empty()) return ec = {}, 0;
    return impl_->WriteSome(l, ec);
  }
  template <class Seq>
  size_t read_some(const Seq& b) {
    boost::system::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Seq>
  size_t write_some(const Seq& b) {
    boost::system::error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Seq, class Token>
  auto async_read_some(const Seq& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IOHandler h, ReadBufs l) { start(l, std::move(h), &Impl::AsyncReadSome); }, token,
        ReadBufs::Of(b));
  }
  template <class Seq, class Token>
  auto async_write_some(const Seq& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IOHandler h, WriteBufs l) { start(l, std::move(h), &Impl::AsyncWriteSome); }, token,
        WriteBufs::Of(b));
  }

  void Shut() {
    if (impl_) impl_->Shut();
  }

 private:
  explicit AnyStream(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}

  template <class L>
  void start(const L& l, IOHandler h, void (Impl::*op)(const L&, IOHandler)) {
    if (l.empty()) {
      // Nothing to move: done at once, but never from inside the call.
      boost::asio::post(impl_->Executor(),
                        boost::asio::append(std::move(h), boost::system::error_code(), size_t{0}));
      return;
    }
    ((*impl_).*op)(l, std::move(h));
  }

  std::unique_ptr<Impl> impl_;
};

namespace anystream_detail {

inline void shut(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  s.close(ec);
}
// A layer over an AnyStream passes the cut down to it.
template <class S>
void shut(S& s) {
  s.next_layer().Shut();
}

template <class S>
class ImplOf final : public AnyStream::Impl {
 public:
  explicit ImplOf(S s) : s_(std::move(s)) {}
  AnyStream::executor_type Executor() override { return s_.get_executor(); }
  size_t ReadSome(const ReadBufs& b, boost::system::error_code& ec) override {
    return s_.read_some(b, ec);
  }
  size_t WriteSome(const WriteBufs& b, boost::system::error_code& ec) override {
    return s_.write_some(b, ec);
  }
  void AsyncReadSome(const ReadBufs& b, IOHandler h) override {
    s_.async_read_some(b, std::move(h));
  }
  void AsyncWriteSome(const WriteBufs& b, IOHandler h) override {
    s_.async_write_some(b, std::move(h));
  }
  void Shut() override { shut(s_); }

 private:
  S s_;
};

}  // namespace anystream_detail

template <class S>
AnyStream AnyStream::Of(S s) {
  return AnyStream(std::make_unique<anystream_detail::ImplOf<S>>(std::move(s)));
}

// What Beast's WebSocket stream asks of the layer below it: closing, and tearing the
// connection down once the closing handshake is over.
inline void beast_close_socket(AnyStream& s) { s.Shut(); }
inline void shutLowest(AnyStream& s) { s.Shut(); }

inline void teardown(boost::beast::role_type, AnyStream& s, boost::system::error_code& ec) {
  s.Shut();
  ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, AnyStream& s, Handler&& h) {
  s.Shut();
  boost::asio::post(s.get_executor(),
                    boost::asio::append(std::forward<Handler>(h), boost::system::error_code()));
}

}  // namespace kel::remote
