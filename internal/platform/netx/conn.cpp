// Blocking TCP, TLS and UDP connections and the TCP listener, on Asio. Each connection
// owns a private io_context: an operation is started asynchronously and the io_context
// is run by the calling thread up to the deadline, so deadlines and cross-thread
// interruption work the same for plain sockets and TLS streams.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <utility>

#include "internal/platform/netx/netx.hpp"

namespace kel::platform::netx {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

// Provides blocking dial, accept, read and write calls on top of asynchronous sockets. Most
// operations go through IoLink::run, which checks for interruption and expiry, starts one
// operation, turns the private io_context on the calling thread, and cancels and drains whatever
// is left at the deadline. Plain TCP reads and writes instead make non-blocking system calls and
// poll the socket together with an eventfd. The dial functions set a deadline, let the context's
// cancellation call Interrupt, and undo both before they hand the connection over. A zero time
// point means no deadline.
bool noDeadline(core::SteadyTime t) { return t == core::SteadyTime{}; }

// Turns an Asio error into a network error with a fault class. A TLS peer that disconnects without
// its closing alert counts as end of stream, like an ordinary eof. Errors of other categories, TLS
// ones among them, stay NetFault::Other.
Err netErr(const error_code& ec, std::string_view op, const std::string& remote) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return ErrEndOfStream();
  NetFault f = NetFault::Other;
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    f = NetFaultOfErrno(ec.value());
  else if (ec.category() == asio::error::get_netdb_category())
    f = NetFault::NoSuchHost;  // the name did not resolve (or not now): a mistyped host
  return NewNetError(f, fmt::format("{} {}: {}", op, remote, ec.message()));
}

// An IPv6 address goes in brackets so that its colons cannot be taken for the one before the port.
std::string endpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Lives on the stack of the call that started the operation, and the handler writes to it by
// reference, so that call must not return before the handler has run. done tells a finished
// operation from one the deadline cut off.
struct OpState {
  bool done = false;
  error_code ec;
  size_t n = 0;
};

// Owns the io_context; operations run on the caller's thread up to the deadline.
class IoLink : public Conn {
 public:
  explicit IoLink(std::string remote)
      : ioc_(std::make_unique<asio::io_context>(1)), remote_(std::move(remote)) {}

  // Takes effect from the next operation; one already running keeps the deadline it started with.
  // The field is not atomic, so set it from the thread that does the I/O.
  Err SetDeadline(core::SteadyTime t) override {
    deadline_ = t;
    return {};
  }
  // The flag stops operations that have not started, and the posted handler cancels one that is
  // running. Posting brings the cancel onto the thread that runs the io_context, since sockets
  // must not be touched from two threads at once.
  void Interrupt() override {
    interrupted_.store(true, std::memory_order_release);
    asio::post(*ioc_, [this] {
      // With no operation running, the handler stays queued until the next one. Checking the flag
      // again keeps it from cancelling that operation if ClearInterrupt came in between.
      if (interrupted_.load(std::memory_order_acquire)) cancelIo();
    });
  }
  // An interruption lasts until this is called; until then, operations that use run() fail at
  // once.
  void ClearInterrupt() override { interrupted_.store(false, std::memory_order_release); }
  std::string RemoteAddr() const override { return remote_; }

 protected:
  // Cancels whatever is pending; runs on the io thread.
  virtual void cancelIo() = 0;

  // initiate(st) starts one asynchronous operation whose handler fills st.
  template <class Initiate>
  Result<size_t> run(Initiate&& initiate, std::string_view op) {
    if (interrupted_.load(std::memory_order_acquire)) return ErrInterrupted();
    if (!noDeadline(deadline_) && std::chrono::steady_clock::now() >= deadline_)
      return ErrIOTimeout();
    // The previous run left the io_context stopped when it ran out of work; without restart() the
    // next run would return at once.
    ioc_->restart();
    OpState st;
    initiate(st);
    if (noDeadline(deadline_))
      ioc_->run();
    else
      ioc_->run_until(deadline_);
    bool expired = false;
    // The deadline passed first. The handler still refers to st and the operation to the caller's
    // buffer, so it is cancelled and run to its end before this returns.
    if (!st.done) {
      expired = true;
      cancelIo();
      ioc_->restart();
      ioc_->run();
    }
    // Success comes first: an operation that completed just as it was cancelled still returns its
    // count. After that an interruption outranks the time-out, and both outrank the plain
    // cancellation error they cause.
    if (!st.ec) return st.n;
    if (interrupted_.load(std::memory_order_acquire)) return ErrInterrupted();
    if (expired) return ErrIOTimeout();
    return netErr(st.ec, op, remote_);
  }

  // Declared first so that it is destroyed last, after the sockets of subclasses.
  std::unique_ptr<asio::io_context> ioc_;
  core::SteadyTime deadline_{};
  std::atomic<bool> interrupted_{false};
  std::string remote_;
};

// The common handler for operations that report a byte count. It refers to st, which is valid
// because run() waits for the handler.
auto handler(OpState& st) {
  return [&st](const error_code& ec, size_t n) {
    st.ec = ec;
    st.n = n;
    st.done = true;
  };
}

}  // namespace

// Held through shared_ptr: ServerTLSHandshake stores a reference in the connection, so the context
// outlives the caller's own handle.
class TLSServerContext {
 public:
  ssl::context ctx{ssl::context::tls_server};
};

namespace {

// A TCP connection, optionally carrying TLS once Handshake has run.
class TcpLink final : public IoLink {
 public:
  // If eventfd fails, wake_ is -1 and plain reads and writes fall back to run(), where the posted
  // cancel does the waking.
  explicit TcpLink(std::string remote)
      : IoLink(std::move(remote)),
        sock_(*ioc_),
        resolver_(*ioc_),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TcpLink() override {
    Close();
    if (wake_ >= 0) ::close(wake_);
  }

  // Plain TCP reads and writes bypass the io_context: a non-blocking call, then
  // poll() on the socket and the wake-up descriptor up to the deadline. That is the
  // whole cost of an exchange on a local network, so it is kept to the system calls.
  void Interrupt() override {
    // The flag is set before the descriptor is written, so a poll that wakes finds it set. The
    // descriptor stays readable until ClearInterrupt, so an Interrupt that comes just before
    // poll() is not lost.
    IoLink::Interrupt();
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
  }
  void ClearInterrupt() override {
    IoLink::ClearInterrupt();
    if (wake_ >= 0) {
      // One read resets the counter however many times Interrupt was called; left readable, it
      // would make the next waitFd report an interruption. The descriptor is non-blocking, so this
      // does not hang when there was none.
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
  }

  tcp::socket& Socket() { return sock_; }
  asio::io_context& Io() { return *ioc_; }
  void SetRemote(std::string r) { remote_ = std::move(r); }
  std::string LocalAddr() const override {
    error_code ec;
    auto ep = sock_.local_endpoint(ec);
    return ec ? std::string() : endpointText(ep);
  }

  // A literal address skips the resolver and needs a numeric port; a name is looked up first.
  // Lookup and connect run under the same absolute deadline, so time spent on one is gone for the
  // other.
  Err Connect(const std::string& host, const std::string& port) {
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    tcp::resolver::results_type results;
    if (!ec) {
      uint16_t p = 0;
      auto pr = std::from_chars(port.data(), port.data() + port.size(), p);
      // Both checks are needed: 65536 fails as out of range for 16 bits, while 80x parses as 80
      // and is caught by the leftover character.
      if (pr.ec != std::errc() || pr.ptr != port.data() + port.size())
        return Err::Newf("dial tcp {}: invalid port", remote_);
      results = tcp::resolver::results_type::create(tcp::endpoint(ip, p), host, port);
    } else {
      auto r = run(
          [&](OpState& st) {
            resolver_.async_resolve(
                host, port, [&st, &results](const error_code& e, tcp::resolver::results_type res) {
                  st.ec = e;
                  results = std::move(res);
                  st.done = true;
                });
          },
          "lookup");
      if (!r) return Err::Wrap(r.err(), "dial tcp {}", remote_);
    }
    auto r = run(
        [&](OpState& st) {
          asio::async_connect(sock_, results, [&st](const error_code& e, const tcp::endpoint&) {
            st.ec = e;
            st.done = true;
          });
        },
        "dial tcp");
    if (!r) {
      // These two errors carry no address, so it is added here; the ones from netErr already name
      // the operation and the remote end.
      if (Is(r.err(), ErrIOTimeout()) || Is(r.err(), ErrInterrupted()))
        return Err::Wrap(r.err(), "dial tcp {}", remote_);
      return r.err();
    }
    sock_.set_option(tcp::no_delay(true), ec);
    return {};
  }

  // Wraps the connection in TLS and runs the handshake within the current deadline.
  Err Handshake(ssl::context& ctx, ssl::stream_base::handshake_type type,
                const std::string& verifyHost) {
    // The TLS stream refers to sock_ rather than owning it. From here on Read and Write go through
    // TLS, so no plain traffic may follow.
    tls_ = std::make_unique<ssl::stream<tcp::socket&>>(sock_, ctx);
    if (!verifyHost.empty()) {
      SSL* s = tls_->native_handle();
      error_code ec;
      asio::ip::make_address(verifyHost, ec);
      // An address is matched against the certificate's IP entries and is not sent as a server
      // name, since that extension carries host names only. A name is both sent and checked.
      if (!ec) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), verifyHost.c_str());
      } else {
        SSL_set_tlsext_host_name(s, verifyHost.c_str());
        SSL_set1_host(s, verifyHost.c_str());
      }
    }
    auto r = run(
        [&](OpState& st) {
          tls_->async_handshake(type, [&st](const error_code& e) {
            st.ec = e;
            st.done = true;
          });
        },
        "tls handshake with");
    if (!r) return r.err();
    return {};
  }

  // Null until Handshake has created the stream.
  SSL* Ssl() { return tls_ ? tls_->native_handle() : nullptr; }
  // The TLS context must live as long as the stream made from it.
  void KeepContext(std::shared_ptr<void> ctx) { ctxKeep_ = std::move(ctx); }

  // Closing twice is harmless: the second call finds the socket closed and returns no error.
  Err Close() override {
    error_code ec;
    if (!sock_.is_open()) return {};
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    // Only the result of close counts: it overwrites the error shutdown gives when the peer has
    // already gone.
    if (ec) return netErr(ec, "close", remote_);
    return {};
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!sock_.is_open()) return NewNetError(NetFault::Closed, "use of closed network connection");
    // A zero-length recv returns 0, which the code below would take for the end of the stream.
    if (buf.empty()) return size_t{0};
    // TLS cannot use the poll path: decrypted bytes may already wait inside the TLS layer while
    // the socket itself shows nothing to read.
    if (tls_)
      return run(
          [&](OpState& st) {
            tls_->async_read_some(asio::buffer(buf.data(), buf.size()), handler(st));
          },
          "read tls");
    if (wake_ < 0)
      return run(
          [&](OpState& st) {
            sock_.async_read_some(asio::buffer(buf.data(), buf.size()), handler(st));
          },
          "read tcp");
    // Right after a write the peer's answer is hardly ever in yet: waiting for it first
    // spares the read that would only say so.
    if (std::exchange(wrote_, false) && !interrupted_.load(std::memory_order_acquire))
      if (Err e = waitFd(POLLIN)) return e;
    // Tries the read first and waits only when nothing is there. A hang-up or error that ends the
    // wait is reported by the next recv.
    for (;;) {
      if (interrupted_.load(std::memory_order_acquire)) return ErrInterrupted();
      ssize_t n = ::recv(sock_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return ErrEndOfStream();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sysErr(errno, "read tcp");
      if (Err e = waitFd(POLLIN)) return e;
    }
  }

  // Returns the full length or an error. After an error part of the data may already have been
  // sent, and the count is not reported, so a caller cannot simply repeat the write.
  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (!sock_.is_open()) return NewNetError(NetFault::Closed, "use of closed network connection");
    if (tls_) {
      auto r = run(
          [&](OpState& st) {
            asio::async_write(*tls_, asio::buffer(data.data(), data.size()), handler(st));
          },
          "write tls");
      // A record cut short leaves the TLS stream unusable.
      if (!r && Is(r.err(), ErrIOTimeout())) Close();
      return r;
    }
    if (wake_ < 0)
      return run(
          [&](OpState& st) {
            asio::async_write(sock_, asio::buffer(data.data(), data.size()), handler(st));
          },
          "write tcp");
    size_t done = 0;
    while (done < data.size()) {
      if (interrupted_.load(std::memory_order_acquire)) return ErrInterrupted();
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
      // would by default end the process.
      ssize_t n = ::send(sock_.native_handle(), data.data() + done, data.size() - done,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sysErr(errno, "write tcp");
      if (Err e = waitFd(POLLOUT)) return e;
    }
    wrote_ = true;
    return done;
  }

 protected:
  // The base class does not know which step is pending, so both are cancelled; cancelling an idle
  // one does nothing.
  void cancelIo() override {
    error_code ec;
    resolver_.cancel();
    sock_.cancel(ec);
  }

 private:
  Err sysErr(int errnum, std::string_view op) const {
    return netErr(error_code(errnum, boost::system::system_category()), op, remote_);
  }

  // Waits until the socket is ready for events, the deadline passes or Interrupt.
  Err waitFd(short events) {
    for (;;) {
      int ms = -1;
      if (!noDeadline(deadline_)) {
        auto left = deadline_ - std::chrono::steady_clock::now();
        if (left <= core::Duration::zero()) return ErrIOTimeout();
        // Round up so that a wake-up never comes before the deadline.
        ms = static_cast<int>(std::min<int64_t>(
            (std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 999) / 1000,
            3'600'000));
      }
      pollfd p[2] = {{sock_.native_handle(), events, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, ms);
      // Going round the loop computes the remaining time afresh, so signals do not extend the
      // deadline.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return sysErr(errno, "poll");
      // Checked before readiness, so an interruption wins even when data has arrived as well.
      if (interrupted_.load(std::memory_order_acquire) || (p[1].revents & POLLIN))
        return ErrInterrupted();
      if (r > 0) return {};  // ready, or an error/hang-up the next call reports
    }
  }

  tcp::socket sock_;
  tcp::resolver resolver_;
  int wake_ = -1;
  bool wrote_ = false;  // the last plain operation was a write
  std::shared_ptr<void> ctxKeep_;
  // Declared after sock_ and ctxKeep_ so that it is destroyed before both: it refers to the socket
  // and was made from the context.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
};

// Turns datagrams into the byte stream the framers read.
class UdpLink final : public IoLink {
 public:
  explicit UdpLink(std::string remote)
      : IoLink(std::move(remote)), sock_(*ioc_), resolver_(*ioc_) {}
  ~UdpLink() override { Close(); }

  // Only the lookup can wait. Connecting a UDP socket just fixes its peer address and sends
  // nothing, so success does not show that anyone is listening.
  Err Connect(const std::string& host, const std::string& port) {
    udp::resolver::results_type results;
    auto r = run(
        [&](OpState& st) {
          resolver_.async_resolve(
              host, port, [&st, &results](const error_code& e, udp::resolver::results_type res) {
                st.ec = e;
                results = std::move(res);
                st.done = true;
              });
        },
        "lookup");
    if (!r) return Err::Wrap(r.err(), "dial udp {}", remote_);
    if (results.empty()) return Err::Newf("dial udp {}: no address", remote_);
    error_code ec;
    // Only the first address found is used; no others are tried.
    const auto ep = results.begin()->endpoint();
    sock_.open(ep.protocol(), ec);
    if (!ec) sock_.connect(ep, ec);
    if (ec) return netErr(ec, "dial udp", remote_);
    return {};
  }

  Err Close() override {
    error_code ec;
    if (sock_.is_open()) sock_.close(ec);
    return {};
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!sock_.is_open()) return NewNetError(NetFault::Closed, "use of closed network connection");
    // A new datagram is fetched only when the last one is used up. With 100 bytes received and a
    // 60-byte buffer, the first call returns 60 and leaves start_ at 60 and leftover_ at 40; the
    // second returns those 40 without touching the socket.
    if (leftover_ == 0) {
      auto r = run([&](OpState& st) { sock_.async_receive(asio::buffer(rx_), handler(st)); },
                   "read udp");
      if (!r) return r;
      leftover_ = *r;
      start_ = 0;
    }
    const size_t n = std::min(leftover_, buf.size());
    std::memcpy(buf.data(), rx_.data() + start_, n);
    start_ += n;
    leftover_ -= n;
    return n;
  }

  // Each call sends one datagram, so the caller's division of the data decides the message
  // boundaries.
  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (!sock_.is_open()) return NewNetError(NetFault::Closed, "use of closed network connection");
    return run(
        [&](OpState& st) { sock_.async_send(asio::buffer(data.data(), data.size()), handler(st)); },
        "write udp");
  }

 protected:
  void cancelIo() override {
    error_code ec;
    resolver_.cancel();
    sock_.cancel(ec);
  }

 private:
  udp::socket sock_;
  udp::resolver resolver_;
  std::array<uint8_t, 1500> rx_{};  // one Ethernet payload
  size_t start_ = 0;  // the bytes not handed out yet are rx_[start_, start_+leftover_)
  size_t leftover_ = 0;
};

// The earlier of the two wins: with a limit of 10 s and a context that expires in 3 s, the
// deadline is 3 s away.
core::SteadyTime limitDeadline(const core::Context& ctx, core::Duration limit) {
  core::SteadyTime d = std::chrono::steady_clock::now() + limit;
  if (auto cd = ctx.Deadline(); cd && *cd < d) d = *cd;
  return d;
}

Result<std::unique_ptr<TcpLink>> dialTcpLink(const core::Context& ctx, const std::string& addr,
                                             core::SteadyTime deadline) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port))
    return Err::Newf("dial tcp {}: missing port in address", addr);
  auto link = std::make_unique<TcpLink>(addr);
  link->SetDeadline(deadline);
  Err e;
  {
    // The callback holds a bare pointer to the link, so the registration is confined to this
    // block, where the link is sure to be alive.
    auto reg = ctx.OnDone([l = link.get()] { l->Interrupt(); });
    e = link->Connect(host, port);
  }
  // Wipes an interruption left by the context, which would otherwise make the first read or write
  // fail.
  link->ClearInterrupt();
  if (e) {
    // When the context is done, its own error replaces the interruption or time-out it brought
    // about. A connect that succeeded anyway is still returned.
    if (ctx.Done()) return ctx.Err();
    return e;
  }
  // The limit covers dialling only; later operations start without a deadline.
  link->SetDeadline({});
  return link;
}

}  // namespace

Result<std::unique_ptr<Conn>> DialTCP(const core::Context& ctx, const std::string& addr,
                                      core::Duration limit) {
  auto r = dialTcpLink(ctx, addr, limitDeadline(ctx, limit));
  if (!r) return r.err();
  return std::unique_ptr<Conn>(std::move(*r));
}

Result<std::unique_ptr<Conn>> DialUDP(const core::Context& ctx, const std::string& addr,
                                      core::Duration limit) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port))
    return Err::Newf("dial udp {}: missing port in address", addr);
  auto link = std::make_unique<UdpLink>(addr);
  link->SetDeadline(limitDeadline(ctx, limit));
  Err e;
  {
    // The same pattern as in dialTcpLink: interrupt during the connect, then clear the flag and
    // the deadline.
    auto reg = ctx.OnDone([l = link.get()] { l->Interrupt(); });
    e = link->Connect(host, port);
  }
  link->ClearInterrupt();
  if (e) {
    if (ctx.Done()) return ctx.Err();
    return e;
  }
  link->SetDeadline({});
  return std::unique_ptr<Conn>(std::move(link));
}

namespace {

// TCP, then the client handshake with sctx, checking the name or address of addr's host.
Result<std::unique_ptr<Conn>> dialTLSWith(const core::Context& ctx, const std::string& addr,
                                          core::SteadyTime deadline,
                                          std::shared_ptr<ssl::context> sctx) {
  // The deadline is a point in time, so the handshake gets what the connect left over: of 10 s, a
  // connect of 4 s leaves 6. It is set again below because dialTcpLink clears it.
  auto link = dialTcpLink(ctx, addr, deadline);
  if (!link) return link.err();
  std::string host, port;
  // The result is not checked because dialTcpLink has already split the same address successfully.
  SplitHostPort(addr, &host, &port);
  (*link)->SetDeadline(deadline);
  Err e;
  {
    auto reg = ctx.OnDone([l = link->get()] { l->Interrupt(); });
    // sctx is still held by this function while the handshake uses it; the link takes it over only
    // on success.
    e = (*link)->Handshake(*sctx, ssl::stream_base::client, host);
  }
  (*link)->ClearInterrupt();
  if (e) {
    (*link)->Close();
    if (ctx.Done()) return ctx.Err();
    return e;
  }
  (*link)->KeepContext(std::move(sctx));
  (*link)->SetDeadline({});
  return std::unique_ptr<Conn>(std::move(*link));
}

}  // namespace

Result<std::unique_ptr<Conn>> DialTLS(const core::Context& ctx, const std::string& addr,
                                      core::Duration limit, const TLSCertificate& cert,
                                      const std::string& rootCAs) {
  // Fixed before the certificates are loaded, so that work counts against the limit too.
  const core::SteadyTime deadline = limitDeadline(ctx, limit);
  auto sctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  SSL_CTX_set_min_proto_version(sctx->native_handle(), TLS1_2_VERSION);
  // Makes the handshake fail unless the server's certificate chains to one of rootCAs; the
  // system's roots are not loaded here.
  sctx->set_verify_mode(ssl::verify_peer, ec);
  if (sctx->add_certificate_authority(asio::buffer(rootCAs), ec); ec)
    return Err::Newf("tls: load root CAs: {}", ec.message());
  if (sctx->use_certificate_chain(asio::buffer(cert.CertPEM), ec); ec)
    return Err::Newf("tls: load client certificate: {}", ec.message());
  // Loaded after the certificate, so that a key which does not belong to it is refused here rather
  // than during a handshake.
  if (sctx->use_private_key(asio::buffer(cert.KeyPEM), ssl::context::pem, ec); ec)
    return Err::Newf("tls: load client key: {}", ec.message());
  return dialTLSWith(ctx, addr, deadline, std::move(sctx));
}

Result<std::unique_ptr<Conn>> DialTLSSystemRoots(const core::Context& ctx, const std::string& addr,
                                                 core::Duration limit,
                                                 const std::string& extraRootsFile) {
  const core::SteadyTime deadline = limitDeadline(ctx, limit);
  auto sctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  SSL_CTX_set_min_proto_version(sctx->native_handle(), TLS1_2_VERSION);
  sctx->set_verify_mode(ssl::verify_peer, ec);
  if (SSL_CTX_set_default_verify_paths(sctx->native_handle()) != 1)
    return Err::New("tls: load the system's trusted roots");
  // The extra file adds to the system's roots and does not replace them.
  if (!extraRootsFile.empty()) {
    if (sctx->load_verify_file(extraRootsFile, ec); ec)
      return Err::Newf("tls: load root CAs from {}: {}", extraRootsFile, ec.message());
  }
  return dialTLSWith(ctx, addr, deadline, std::move(sctx));
}

Result<std::shared_ptr<TLSServerContext>> NewTLSServerContext(const TLSCertificate& cert,
                                                              const std::string& clientCAs) {
  auto t = std::make_shared<TLSServerContext>();
  error_code ec;
  SSL_CTX_set_min_proto_version(t->ctx.native_handle(), TLS1_2_VERSION);
  // Both flags are needed: verify_peer alone asks for a client certificate but lets a client
  // without one through.
  t->ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
  if (t->ctx.add_certificate_authority(asio::buffer(clientCAs), ec); ec)
    return Err::Newf("tls: load client CAs: {}", ec.message());
  if (t->ctx.use_certificate_chain(asio::buffer(cert.CertPEM), ec); ec)
    return Err::Newf("tls: load server certificate: {}", ec.message());
  if (t->ctx.use_private_key(asio::buffer(cert.KeyPEM), ssl::context::pem, ec); ec)
    return Err::Newf("tls: load server key: {}", ec.message());
  return t;
}

// Upgrades an accepted connection to TLS and returns the client's certificate in DER form. If the
// handshake fails, the connection stays with the caller, its deadline still set.
Result<std::string> ServerTLSHandshake(Conn& tcp, const std::shared_ptr<TLSServerContext>& tls,
                                       core::Duration limit) {
  auto* link = dynamic_cast<TcpLink*>(&tcp);
  if (!link) return Err::New("tls: not a TCP connection");
  link->KeepContext(tls);
  link->SetDeadline(std::chrono::steady_clock::now() + limit);
  // No host is given, so the client is judged by its chain to the client CAs and not by a name.
  if (Err e = link->Handshake(tls->ctx, ssl::stream_base::server, {})) return e;
  link->SetDeadline({});
  // This call adds a reference to the certificate, which X509_free gives back.
  X509* peer = SSL_get1_peer_certificate(link->Ssl());
  if (!peer) return Err::New("no client certificate received");
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output itself, and it has to be released with
  // OPENSSL_free once copied.
  const int n = i2d_X509(peer, &der);
  X509_free(peer);
  if (n <= 0) return Err::New("tls: cannot encode the client certificate");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

namespace {

// Accept runs the io_context on its caller's thread, and Close, from another thread, reaches it
// through the closed_ flag and a posted handler.
class TcpListener final : public Listener {
 public:
  TcpListener() : ioc_(std::make_unique<asio::io_context>(1)), acc_(*ioc_) {}
  ~TcpListener() override {
    error_code ec;
    acc_.close(ec);
  }

  Err Open(const std::string& addr) {
    std::string host, port;
    if (!SplitHostPort(addr, &host, &port))
      return Err::Newf("listen tcp {}: missing port in address", addr);
    error_code ec;
    tcp::endpoint ep;
    // An address with an empty host, such as :8080, listens on all IPv4 interfaces.
    if (host.empty()) {
      host = "0.0.0.0";
    }
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver res(*ioc_);
      auto r = res.resolve(host, port, ec);
      if (ec || r.empty())
        return Err::Newf("listen tcp {}: {}", addr, ec ? ec.message() : "no address");
      ep = r.begin()->endpoint();
    } else {
      uint16_t p = 0;
      auto pr = std::from_chars(port.data(), port.data() + port.size(), p);
      if (pr.ec != std::errc() || pr.ptr != port.data() + port.size())
        return Err::Newf("listen tcp {}: invalid port", addr);
      ep = tcp::endpoint(ip, p);
    }
    acc_.open(ep.protocol(), ec);
    // Allows binding again soon after a restart, while old connections on the port are still in
    // TIME_WAIT.
    if (!ec) acc_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc_.bind(ep, ec);
    if (!ec) acc_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return netErr(ec, "listen tcp", addr);
    // Read back from the socket, so that listening on port 0 shows the port the kernel chose.
    addr_ = endpointText(acc_.local_endpoint(ec));
    return {};
  }

  std::string Addr() const override { return addr_; }

  Result<std::unique_ptr<Conn>> Accept() override {
    if (closed_.load()) return ErrListenerClosed();
    // The link brings its own io_context; the listener's context only drives the accept, so the
    // new connection does not depend on the listener afterwards.
    auto link = std::make_unique<TcpLink>(std::string());
    ioc_->restart();
    OpState st;
    acc_.async_accept(link->Socket(), [&st](const error_code& e) {
      st.ec = e;
      st.done = true;
    });
    ioc_->run();
    // The flag is checked again because Close may have come while a connection was being accepted;
    // that connection is then dropped with its link.
    if (closed_.load() || st.ec == asio::error::operation_aborted) return ErrListenerClosed();
    if (st.ec) return netErr(st.ec, "accept tcp", addr_);
    error_code ec;
    link->Socket().set_option(tcp::no_delay(true), ec);
    auto remote = link->Socket().remote_endpoint(ec);
    // A peer that has already gone has no remote endpoint any more; the connection is still
    // returned, with ? as its address.
    link->SetRemote(ec ? std::string("?") : endpointText(remote));
    return std::unique_ptr<Conn>(std::move(link));
  }

  void Close() override {
    closed_.store(true);
    // Posted so that the acceptor is closed on the thread that runs Accept, which ends the pending
    // accept. With no Accept running the handler stays queued, the flag turns later calls away and
    // the destructor closes the acceptor.
    asio::post(*ioc_, [this] {
      error_code ec;
      acc_.close(ec);
    });
  }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  tcp::acceptor acc_;
  std::atomic<bool> closed_{false};
  std::string addr_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& addr) {
  auto l = std::make_unique<TcpListener>();
  if (Err e = l->Open(addr)) return e;
  return std::unique_ptr<Listener>(std::move(l));
}

}  // namespace kel::platform::netx
