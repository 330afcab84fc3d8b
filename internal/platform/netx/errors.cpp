// Network error values, exact reads, the per-exchange deadline and address texts.
#include <fmt/format.h>

#include <cerrno>

#include "internal/platform/netx/netx.hpp"

namespace kel::platform::netx {

Err NewNetError(NetFault fault, std::string text) {
  return Err::Of(NetError(fault, std::move(text)));
}

NetFault NetFaultOf(const Err& err) {
  if (const auto* n = As<NetError>(err)) return n->fault;
  return NetFault::Other;
}

NetFault NetFaultOfErrno(int errnum) {
  // Several errno values share one fault; EBADF and ENOTCONN, which concern our own socket, count
  // as Closed just like a reset by the peer.
  switch (errnum) {
    case ETIMEDOUT:
      return NetFault::Timeout;
    case ECONNREFUSED:
      return NetFault::Refused;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return NetFault::Unreachable;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case EBADF:
      return NetFault::Closed;
    default:
      return NetFault::Other;
  }
}

const Err& ErrInterrupted() {
  // Built on the first call and kept, so every caller gets a reference to the same value.
  static const Err e = Err::New("operation interrupted");
  return e;
}
const Err& ErrEndOfStream() {
  static const Err e = NewNetError(NetFault::Closed, "EOF");
  return e;
}
const Err& ErrUnexpectedEndOfStream() {
  static const Err e = NewNetError(NetFault::Closed, "unexpected EOF");
  return e;
}
const Err& ErrIOTimeout() {
  static const Err e = NewNetError(NetFault::Timeout, "i/o timeout");
  return e;
}
const Err& ErrListenerClosed() {
  static const Err e = Err::New("listener closed");
  return e;
}

bool IsEndOfStream(const Err& err) {
  return Is(err, ErrEndOfStream()) || Is(err, ErrUnexpectedEndOfStream());
}

ReadFullResult ReadFull(Conn& conn, std::span<uint8_t> buf) {
  ReadFullResult res;
  // An empty buf returns at once with no error and without touching conn.
  while (res.n < buf.size()) {
    // Each pass asks only for what is missing: if 3 of 7 bytes arrive, the next read gets the last
    // 4. A read of 0 bytes just loops again.
    auto r = conn.Read(buf.subspan(res.n));
    if (!r) {
      res.err = r.err();
      // With n still 0 the plain end of stream stays, so callers can tell a close between messages
      // from a cut-off one.
      if (res.n > 0 && Is(res.err, ErrEndOfStream())) res.err = ErrUnexpectedEndOfStream();
      return res;
    }
    res.n += *r;
  }
  return res;
}

Exchange::Exchange(Conn& conn, const core::Context& ctx, core::Duration timeout)
    : conn_(conn), ctx_(ctx) {
  core::SteadyTime d = std::chrono::steady_clock::now() + timeout;
  if (auto cd = ctx.Deadline(); cd && *cd < d) d = *cd;
  conn_.SetDeadline(d);
  reg_ = ctx.OnDone([c = &conn_] { c->Interrupt(); });
}

Exchange::~Exchange() {
  // Unregister before clearing: otherwise ctx could end in between and leave the connection
  // interrupted for the next exchange.
  reg_.Reset();
  conn_.ClearInterrupt();
  conn_.SetDeadline({});
}

Err Exchange::Fix(Err err) const {
  // Once ctx is done it replaces whatever error came; a success stays a success.
  if (err && ctx_.Done()) return ctx_.Err();
  return err;
}

bool SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    // For "[::1]:502" close is 4, so host becomes "::1" and port "502".
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return false;
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
    return !port->empty();
  }
  auto colon = addr.rfind(':');
  // More than one colon without brackets, as in "::1", is refused as ambiguous; ":502" passes with
  // an empty host.
  if (colon == std::string::npos || addr.find(':') != colon) return false;
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  // The port is not checked to be a number, and both outputs are already written when an empty one
  // returns false.
  return !port->empty();
}

std::string JoinHostPort(const std::string& host, int64_t port) {
  // Brackets are added here, so host must come without them.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace kel::platform::netx
