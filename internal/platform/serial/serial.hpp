// Serial ports on POSIX terminals (termios): raw 8-bit lines with the usual baud, parity
// and stop-bit settings, and reads that wait with poll() to a precise time-out instead
// of termios' 0.1 s VTIME steps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/core/err.hpp"

struct termios;

namespace kel::platform::serial {

enum class Parity { None, Even, Odd };

struct Config {
  std::string Device;  // e.g. /dev/ttyUSB0
  unsigned Baud = 19200;
  unsigned DataBits = 8;  // 5 to 8
  Parity ParityMode = Parity::None;
  unsigned StopBits = 1;  // 1 or 2
};

// A read or write that waited its whole time-out without moving a byte.
const kel::Err& ErrTimeout();

// Sets raw mode and cfg's speed, size, parity and stop bits in tio; an error for
// settings the line cannot take. Open uses it; exposed so the mapping can be checked on
// lines (such as pseudo-terminals) that ignore parts of it.
kel::Err ApplyLineSettings(const Config& cfg, termios* tio);

// An open port. Not thread-safe: one caller at a time (Close may come from the owner
// only). The port is locked (flock) so a second Open of the same device fails.
class Port {
 public:
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Opens and configures the device; unsupported settings and busy devices are errors.
  static Result<std::unique_ptr<Port>> Open(const Config& cfg);

  // Waits up to timeout for input, then returns what is there (at least one byte), or
  // ErrTimeout() when nothing came.
  Result<size_t> Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout);
  // Writes all of data, waiting up to timeout in all; ErrTimeout() when the line did
  // not take it in time (the count written so far is lost then).
  Result<size_t> Write(std::span<const uint8_t> data, std::chrono::nanoseconds timeout);
  // Drops input received but not read yet.
  kel::Err FlushInput();
  kel::Err Close();

  const Config& Settings() const { return cfg_; }

 private:
  Port(int fd, Config cfg) : fd_(fd), cfg_(std::move(cfg)) {}
  int fd_;
  Config cfg_;
};

}  // namespace kel::platform::serial
