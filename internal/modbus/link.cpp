// Link helpers shared by every framer.
#include "internal/modbus/link.hpp"

#include <array>
#include <chrono>

#include "internal/modbus/errors.hpp"

namespace kel::modbus {

const Err& ErrInterrupted() {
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

ReadFullResult ReadFull(Link& link, std::span<uint8_t> buf) {
  ReadFullResult res;
  // A read of 0 bytes, the serial poll time-out, just goes round again. An empty buf returns at
  // once with n = 0 and no error.
  while (res.n < buf.size()) {
    auto r = link.Read(buf.subspan(res.n));
    if (!r) {
      res.err = r.err();
      // With n still 0 the plain end of stream is kept, so a caller can tell a close between
      // frames from one in the middle of a frame.
      if (res.n > 0 && Is(res.err, ErrEndOfStream())) res.err = ErrUnexpectedEndOfStream();
      return res;
    }
    res.n += *r;
  }
  return res;
}

void Discard(Link& link) {
  link.SetDeadline(std::chrono::steady_clock::now() + std::chrono::microseconds(500));
  std::array<uint8_t, 1024> buf;
  size_t got = 0;
  // The usual way out is the error raised when the deadline passes; a full buffer is the other.
  while (got < buf.size()) {
    auto r = link.Read(std::span(buf).subspan(got));
    if (!r) return;
    got += *r;
  }
}

}  // namespace kel::modbus
