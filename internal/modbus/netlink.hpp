// Blocking network links on Asio: every operation runs on the link's own io_context up
// to the link's deadline and can be interrupted from another thread. Asio stays in
// netlink.cpp.
#pragma once

#include <memory>
#include <string>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/modbus/link.hpp"
#include "internal/modbus/logger.hpp"
#include "internal/modbus/tls.hpp"

namespace kel::modbus {

// Connects to host:port within limit (and ctx). TCP links have Nagle off.
Result<std::unique_ptr<Link>> DialTCP(const core::Context& ctx, const std::string& addr,
                                      core::Duration limit);
// A connected UDP socket seen as a byte stream: each datagram (at most 260 bytes) is
// handed out over as many reads as the framer makes.
Result<std::unique_ptr<Link>> DialUDP(const core::Context& ctx, const std::string& addr,
                                      core::Duration limit);
// TCP plus a TLS 1.2+ client handshake, all within limit: offers cert, verifies the
// server's chain against rootCAs (PEM) and its name or IP address against addr.
Result<std::unique_ptr<Link>> DialTLS(const core::Context& ctx, const std::string& addr,
                                      core::Duration limit, const TLSCertificate& cert,
                                      const std::string& rootCAs);

// Server-side TLS settings, built once per server.
class TLSServerContext;
Result<std::shared_ptr<TLSServerContext>> NewTLSServerContext(const TLSCertificate& cert,
                                                              const std::string& clientCAs);

// Runs the server handshake on an accepted TCP link, in place, within limit; client
// certificates are required and verified against the server's client CAs. Returns the
// Modbus role of the client's certificate (empty when it names none usably).
Result<std::string> ServerTLSHandshake(Link& tcp, const std::shared_ptr<TLSServerContext>& tls,
                                       core::Duration limit, const Logger& log);

// A TCP listener whose Accept blocks on its own thread and stops when Close is called.
class Listener {
 public:
  virtual ~Listener() = default;
  static Result<std::unique_ptr<Listener>> Listen(const std::string& addr);
  // The bound address (host:port), with the real port when 0 was asked for.
  virtual std::string Addr() const = 0;
  // The next client; ErrListenerClosed() once Close has been called.
  virtual Result<std::unique_ptr<Link>> Accept() = 0;
  // Thread-safe.
  virtual void Close() = 0;
};
const Err& ErrListenerClosed();

// Splits host:port ("[v6]:port" too); false when there is no port.
bool SplitHostPort(const std::string& addr, std::string* host, std::string* port);

}  // namespace kel::modbus
