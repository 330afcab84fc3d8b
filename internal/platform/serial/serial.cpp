// termios serial ports with poll()-based time-outs.
#include "internal/platform/serial/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace kel::platform::serial {

// Opens a serial device in raw, non-blocking mode under an exclusive lock and gives reads and
// writes a time limit. Open validates the settings, locks the device and then configures it. Read
// and Write try the system call first and wait in waitFor only when nothing moved, against one
// steady-clock deadline fixed at the start. A time-out is reported as ErrTimeout, other failures
// as errors naming the device.
const kel::Err& ErrTimeout() {
  static const kel::Err e = kel::Err::New("serial port time-out");
  return e;
}

namespace {

struct BaudRow {
  unsigned baud;
  speed_t code;
};

// The speeds termios names; others would need the non-portable BOTHER interface.
constexpr BaudRow kBauds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600},
};

// Takes the error number as an argument, so a caller can save errno before a cleanup call such as
// close overwrites it.
kel::Err sysErr(std::string_view op, const std::string& dev, int err) {
  return kel::Err::Newf("{} {}: {}", op, dev, std::strerror(err));
}

// Negative durations become zero, as ppoll and nanosleep reject negative times. 1.5 s gives 1 s
// and 500,000,000 ns.
timespec toTimespec(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  timespec ts;
  ts.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
  return ts;
}

// Waits for events on fd until the steady deadline; the poll result (0 on time-out,
// -1 with errno set), with the returned events in *revents.
int waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, short* revents) {
  for (;;) {
    // Worked out anew on every pass, so a signal that interrupts ppoll does not lengthen the wait.
    // With the deadline already past, ppoll still checks once without blocking.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
    pollfd p{fd, events, 0};
    timespec ts = toTimespec(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r < 0 && errno == EINTR) continue;
    *revents = p.revents;
    return r;
  }
}

void sleepUntil(std::chrono::steady_clock::time_point t) {
  auto left = t - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return;
  timespec ts = toTimespec(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  // When interrupted, nanosleep stores the remaining time in ts, and the loop sleeps just that.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Checks speed, data bits and stop bits before touching *tio, so an error leaves it unchanged.
kel::Err ApplyLineSettings(const Config& cfg, termios* tio) {
  speed_t speed = 0;
  bool found = false;
  for (const auto& row : kBauds) {
    if (row.baud == cfg.Baud) {
      speed = row.code;
      found = true;
    }
  }
  if (!found)
    return kel::Err::Newf("serial port {}: unsupported baud rate {}", cfg.Device, cfg.Baud);
  tcflag_t size = 0;
  switch (cfg.DataBits) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      return kel::Err::Newf("serial port {}: unsupported data bits {}", cfg.Device, cfg.DataBits);
  }
  if (cfg.StopBits != 1 && cfg.StopBits != 2)
    return kel::Err::Newf("serial port {}: unsupported stop bits {}", cfg.Device, cfg.StopBits);
  ::cfmakeraw(tio);
  // cfmakeraw has just chosen 8 bits without parity; these bits are cleared so that the configured
  // size, parity and stop bits do not mix with old ones. 7 data bits with even parity end up as
  // CS7 | PARENB.
  tio->c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  // CLOCAL ignores the modem control lines, and CREAD enables the receiver.
  tio->c_cflag |= size | CLOCAL | CREAD;
  if (cfg.ParityMode != Parity::None) {
    tio->c_cflag |= PARENB;
    if (cfg.ParityMode == Parity::Odd) tio->c_cflag |= PARODD;
    tio->c_iflag |= INPCK;
  }
  if (cfg.StopBits == 2) tio->c_cflag |= CSTOPB;
  tio->c_iflag &= ~(IXON | IXOFF | IXANY);
  // With both at zero, read returns at once with what has arrived; the waiting is done by poll
  // instead.
  tio->c_cc[VMIN] = 0;
  tio->c_cc[VTIME] = 0;
  ::cfsetispeed(tio, speed);
  ::cfsetospeed(tio, speed);
  return {};
}

Result<std::unique_ptr<Port>> Port::Open(const Config& cfg) {
  if (cfg.Device.empty()) return kel::Err::New("serial port: no device name");
  {
    // A trial run on a scratch termios, so unsupported settings are refused before the device is
    // opened.
    termios probe{};
    if (kel::Err e = ApplyLineSettings(cfg, &probe)) return e;
  }
  // O_NONBLOCK keeps open from waiting for a carrier and lets later reads and writes return at
  // once; O_NOCTTY keeps the port from becoming the controlling terminal.
  int fd = ::open(cfg.Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sysErr("open serial port", cfg.Device, errno);
  // One user per line: a second opener (another program, or another line of ours with
  // other settings) is refused instead of garbling the traffic.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return kel::Err::Newf("open serial port {}: port is busy", cfg.Device);
    return sysErr("lock serial port", cfg.Device, e);
  }
  termios tio{};
  // Starts from the device's current settings, so whatever ApplyLineSettings does not touch is
  // kept.
  if (::tcgetattr(fd, &tio) != 0) {
    int e = errno;
    ::close(fd);
    return sysErr("serial port settings of", cfg.Device, e);
  }
  if (kel::Err e = ApplyLineSettings(cfg, &tio)) {
    ::close(fd);
    return e;
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    int e = errno;
    ::close(fd);
    return sysErr("configure serial port", cfg.Device, e);
  }
  ::tcflush(fd, TCIOFLUSH);
  // The Port owns fd from here on; the failure paths above close it themselves.
  return std::unique_ptr<Port>(new Port(fd, cfg));
}

Port::~Port() { Close(); }

// Returns as soon as some bytes are there, so the count may be less than the buffer. A zero
// time-out still picks up bytes already waiting, since the read comes before the deadline check.
Result<size_t> Port::Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout) {
  if (fd_ < 0) return kel::Err::Newf("read serial port {}: port is closed", cfg_.Device);
  if (buf.empty()) return size_t{0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    // A result of 0 means no data yet, not end of file, because VMIN and VTIME are zero; it falls
    // through to the wait like EAGAIN.
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return sysErr("read serial port", cfg_.Device, errno);
    if (std::chrono::steady_clock::now() >= deadline) return ErrTimeout();
    short ev = 0;
    int r = waitFor(fd_, POLLIN, deadline, &ev);
    if (r < 0) return sysErr("read serial port", cfg_.Device, errno);
    if (r == 0) return ErrTimeout();
    if (ev & POLLNVAL) return kel::Err::Newf("read serial port {}: bad descriptor", cfg_.Device);
    if (!(ev & POLLIN)) {
      // Hang-up or line error with nothing to read: to the reader that is a quiet
      // line, so wait out the time-out rather than spinning.
      sleepUntil(deadline);
      return ErrTimeout();
    }
  }
}

// Succeeds only when everything was handed to the driver. After a time-out, part of the data may
// already have gone out, and the error does not say how much.
Result<size_t> Port::Write(std::span<const uint8_t> data, std::chrono::nanoseconds timeout) {
  if (fd_ < 0) return kel::Err::Newf("write serial port {}: port is closed", cfg_.Device);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return sysErr("write serial port", cfg_.Device, errno);
    short ev = 0;
    int r = waitFor(fd_, POLLOUT, deadline, &ev);
    if (r < 0) return sysErr("write serial port", cfg_.Device, errno);
    if (r == 0) return ErrTimeout();
    if (ev & (POLLERR | POLLHUP | POLLNVAL))
      return kel::Err::Newf("write serial port {}: line hung up", cfg_.Device);
  }
  return done;
}

// Discards input received but not yet read; on a closed port it does nothing and reports no error.
kel::Err Port::FlushInput() {
  if (fd_ < 0) return {};
  if (::tcflush(fd_, TCIFLUSH) != 0) return sysErr("flush serial port", cfg_.Device, errno);
  return {};
}

kel::Err Port::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before close, so a second Close or the destructor cannot close a descriptor number
  // that has since been reused, even when close reports an error.
  fd_ = -1;
  if (::close(fd) != 0) return sysErr("close serial port", cfg_.Device, errno);
  return {};
}

}  // namespace kel::platform::serial
