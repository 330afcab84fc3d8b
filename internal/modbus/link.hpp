// The byte stream under a transport: a TCP or TLS connection, a UDP socket seen as a
// stream, or a serial port. Framers are the only code that reads or writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::modbus {

// One owner thread calls every operation except Interrupt and ClearInterrupt.
class Link {
 public:
  virtual ~Link() = default;
  virtual Err Close() = 0;
  // Some bytes (at least one, except that a serial port reports its short poll
  // time-out as 0 bytes) or an error.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Bounds every later Read and Write; a default-constructed instant means no bound.
  virtual Err SetDeadline(core::SteadyTime deadline) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // Thread-safe: the operation in progress, and every later one until ClearInterrupt,
  // fails with ErrInterrupted(). Used for Context cancellation and server shut-down.
  virtual void Interrupt() = 0;
  virtual void ClearInterrupt() = 0;
  // The peer's address as host:port, or the device name; for logs.
  virtual std::string RemoteAddr() const = 0;
};

// An operation stopped by Interrupt.
const Err& ErrInterrupted();
// The stream ended before any byte of a read; the stream ended inside a read.
const Err& ErrEndOfStream();
const Err& ErrUnexpectedEndOfStream();
// A network deadline passed (the platform's time-out; the client reports it as
// "request timed out").
const Err& ErrIOTimeout();

// Reads exactly buf.size() bytes. Returns the count read and the error that stopped
// it: ErrUnexpectedEndOfStream() when the stream ended after some bytes.
struct ReadFullResult {
  size_t n = 0;
  Err err;
};
ReadFullResult ReadFull(Link& link, std::span<uint8_t> buf);

// Drops whatever is waiting on the link: reads for about 500 us (up to 1 KiB), errors
// ignored. Leaves the link's deadline passed.
void Discard(Link& link);

}  // namespace kel::modbus
