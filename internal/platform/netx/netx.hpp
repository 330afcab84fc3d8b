// Blocking network connections for device drivers: TCP, UDP (as a stream) and TLS
// clients, and a TCP listener, on Asio. Asio stays in the .cpp files.
//
// Usage, one exchange of a request/response protocol:
//
//   auto c = platform::netx::DialTCP(ctx, platform::netx::JoinHostPort(host, port), 3 * timeout);
//   if (!c) return c.err();                    // "dial tcp ...: Connection refused", ...
//   platform::netx::Exchange x(**c, ctx, timeout);       // one deadline, ends early with ctx
//   if (auto w = (*c)->Write(frame); !w) return x.Fix(w.err());
//   auto r = platform::netx::ReadFull(**c, header);      // exactly header.size() bytes
//   if (r.err) return x.Fix(r.err);            // ctx.Err() when ctx ended the wait
//
// Faults are classified where they happen (NetFaultOf), and the texts keep the system's
// words ("Connection refused", "No route to host", "Connection reset by peer"), so a
// driver's error mapping may test either. Knows nothing of Kelvanor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::platform::netx {

// A byte stream. One owner thread calls every operation except Interrupt and
// ClearInterrupt, which any thread may call.
class Conn {
 public:
  virtual ~Conn() = default;
  // Safe twice; later reads and writes fail with a Closed fault.
  virtual Err Close() = 0;
  // Some bytes (at least one; a serial port may report its poll time-out as 0) or an
  // error: ErrEndOfStream() when the peer ended the stream, ErrIOTimeout() past the
  // deadline, ErrInterrupted() after Interrupt.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Bounds every later Read and Write; a default-constructed instant means no bound.
  virtual Err SetDeadline(core::SteadyTime deadline) = 0;
  // All of data, or an error.
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // The operation in progress, and every later one until ClearInterrupt, fails with
  // ErrInterrupted(). Used for Context cancellation and shut-down.
  virtual void Interrupt() = 0;
  virtual void ClearInterrupt() = 0;
  // host:port of the peer ("[v6]:port"), or a device name; for logs.
  virtual std::string RemoteAddr() const = 0;
  // host:port of our end of a connected socket; empty when there is none.
  virtual std::string LocalAddr() const { return {}; }
};

// --- Errors -------------------------------------------------------------------------

// How a network failure ended, so callers need no socket headers. NoSuchHost: the
// host's name did not resolve.
enum class NetFault { Other, Timeout, Refused, Unreachable, Closed, NoSuchHost };

struct NetError final : ErrorValue {
  NetFault fault = NetFault::Other;
  std::string text;
  NetError(NetFault f, std::string t) : fault(f), text(std::move(t)) {}
  std::string Text() const override { return text; }
};

Err NewNetError(NetFault fault, std::string text);
// The fault of the first NetError in err's chain; Other when there is none.
NetFault NetFaultOf(const Err& err);
// Classifies an errno value (ECONNREFUSED, EHOSTUNREACH, ECONNRESET, ...).
NetFault NetFaultOfErrno(int errnum);

// An operation stopped by Interrupt.
const Err& ErrInterrupted();
// The stream ended before any byte of a read ("EOF"); the stream ended inside a read
// ("unexpected EOF"). Both are Closed faults.
const Err& ErrEndOfStream();
const Err& ErrUnexpectedEndOfStream();
// The deadline passed ("i/o timeout", a Timeout fault).
const Err& ErrIOTimeout();
// Accept after Listener::Close.
const Err& ErrListenerClosed();

// Whether err (anywhere in its chain) is either end-of-stream error.
bool IsEndOfStream(const Err& err);

// --- Reading ------------------------------------------------------------------------

// Reads exactly buf.size() bytes. Returns the count read and the error that stopped
// it: ErrUnexpectedEndOfStream() when the stream ended after some bytes.
struct ReadFullResult {
  size_t n = 0;
  Err err;
};
ReadFullResult ReadFull(Conn& conn, std::span<uint8_t> buf);

// One exchange on conn under one deadline: now + timeout, or ctx's deadline when that
// is earlier; ctx ending interrupts the wait. The destructor clears the deadline and the
// interrupt. Create on the owner thread; end it before the connection is closed or
// destroyed (it touches the connection when it ends).
class Exchange {
 public:
  Exchange(Conn& conn, const core::Context& ctx, core::Duration timeout);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // err as the caller should see it: ctx.Err() (Canceled or DeadlineExceeded) when ctx
  // ended before or during the exchange, else err unchanged.
  Err Fix(Err err) const;

 private:
  Conn& conn_;
  core::Context ctx_;
  core::DoneRegistration reg_;
};

// --- Dialling and listening ---------------------------------------------------------

// Connects to host:port within limit, and stops early with ctx.Err() when ctx ends.
// Host names are resolved. TCP connections have Nagle off.
Result<std::unique_ptr<Conn>> DialTCP(const core::Context& ctx, const std::string& addr,
                                      core::Duration limit);
// A connected UDP socket seen as a byte stream: each datagram (at most 1500 bytes) is
// handed out over as many reads as the reader makes.
Result<std::unique_ptr<Conn>> DialUDP(const core::Context& ctx, const std::string& addr,
                                      core::Duration limit);

// The shape of DialTCP, for a dial seam that tests replace.
using DialFunc = std::function<Result<std::unique_ptr<Conn>>(
    const core::Context& ctx, const std::string& addr, core::Duration limit)>;

// TLS material as PEM text.
struct TLSCertificate {
  std::string CertPEM;  // chain, leaf first
  std::string KeyPEM;
  bool Empty() const { return CertPEM.empty() || KeyPEM.empty(); }
};

// TCP plus a TLS 1.2+ client handshake, all within limit: offers cert, verifies the
// server's chain against rootCAs (PEM) and its name or IP address against addr's host.
Result<std::unique_ptr<Conn>> DialTLS(const core::Context& ctx, const std::string& addr,
                                      core::Duration limit, const TLSCertificate& cert,
                                      const std::string& rootCAs);

// TCP plus a TLS 1.2+ client handshake within limit that offers no client certificate
// and verifies the server against the system's trusted roots plus those of the PEM file
// extraRootsFile (none when empty), and its name or IP address against addr's host.
Result<std::unique_ptr<Conn>> DialTLSSystemRoots(const core::Context& ctx, const std::string& addr,
                                                 core::Duration limit,
                                                 const std::string& extraRootsFile);

// Server-side TLS settings, built once per server; client certificates are required
// and verified against clientCAs.
class TLSServerContext;
Result<std::shared_ptr<TLSServerContext>> NewTLSServerContext(const TLSCertificate& cert,
                                                              const std::string& clientCAs);
// Runs the server handshake in place on a TCP connection that Listener::Accept gave,
// within limit. Returns the client's certificate (DER).
Result<std::string> ServerTLSHandshake(Conn& tcp, const std::shared_ptr<TLSServerContext>& tls,
                                       core::Duration limit);

// A TCP listener whose Accept blocks on the caller's thread until Close.
class Listener {
 public:
  virtual ~Listener() = default;
  // "host:port"; an empty host listens on every IPv4 address, port 0 picks a free one.
  static Result<std::unique_ptr<Listener>> Listen(const std::string& addr);
  // The bound address (host:port), with the real port when 0 was asked for.
  virtual std::string Addr() const = 0;
  // The next client; ErrListenerClosed() once Close has been called.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Thread-safe.
  virtual void Close() = 0;
};

// --- Addresses ----------------------------------------------------------------------

// Splits host:port ("[v6]:port" too); false when there is no port.
bool SplitHostPort(const std::string& addr, std::string* host, std::string* port);
// host ":" port, with a host that holds ":" (an IPv6 literal) in square brackets.
std::string JoinHostPort(const std::string& host, int64_t port);

}  // namespace kel::platform::netx
