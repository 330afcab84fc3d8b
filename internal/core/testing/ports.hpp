// Loopback ports for tests: a port reserved for a server the test starts, a port held by
// "another program", whether something accepts on a port, and a plain connection to one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kel::testing {

namespace detail {
inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket bound to 127.0.0.1:port (0: one the system picks); -1 when the port is taken,
// also by a socket bound with SO_REUSEADDR. shared sets SO_REUSEADDR after the bind, so
// that a server binding with it may share the port from then on.
inline int bindLoopback(int port, bool shared = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return fd;
}

// A signal (a fuzzer's timer, say) cuts short a connect on a socket with a send time-out
// (signal(7): never restarted) while the connection goes on being made: waits for it.
inline bool connectedAfterSignal(int fd, int seconds) {
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, seconds * 1000);
  } while (n < 0 && errno == EINTR);
  int err = 0;
  socklen_t len = sizeof err;
  return n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// The first port of the system's ephemeral range, read once.
inline int ephemeralStart() {
  static const int first = [] {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int lo = 0;
    return range >> lo && lo > 2048 ? lo : 32768;
  }();
  return first;
}
}  // namespace detail

// A listening socket on 127.0.0.1 at a port the system picked, closed on destruction.
class HeldPort {
 public:
  HeldPort() {
    fd_ = detail::bindLoopback(0);
    sockaddr_in a = detail::loopback(0);
    ::listen(fd_, 1);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { Release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port for a server the test starts (in the process or as a child), reserved
// until the test process ends: a socket stays bound there, marked SO_REUSEADDR once bound,
// and never listens. Every server of ours binds with SO_REUSEADDR (as PostgreSQL, Node and
// mosquitto do), so it can take the port while the reservation holds; another test's
// reservation or probe (a bind without it) fails there, and the system hands the port to
// no outgoing connection. Until a server listens there, connections to it are refused.
// The port lies below the system's ephemeral range, so that no connection already open
// elsewhere holds it.
inline int FreePort() {
  // The reservations, closed when the process exits.
  static std::vector<int> held;
  static std::mutex mu;
  const int lo = detail::ephemeralStart();
  const int base = lo > 22000 ? lo - 20000 : 1024;
  static thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pick(base, lo - 1);
  for (int i = 0; i < 1000; ++i) {
    const int port = i < 999 ? pick(rng) : 0;
    const int fd = detail::bindLoopback(port, true);
    if (fd < 0) continue;
    sockaddr_in a = detail::loopback(0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    std::lock_guard lk(mu);
    held.push_back(fd);
    return ntohs(a.sin_port);
  }
  return 0;
}

// A blocking connection to 127.0.0.1:port whose sends and receives give up after
// seconds; -1 when it is refused.
inline int DialLoopback(int port, int seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = detail::loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
      !(errno == EINTR && detail::connectedAfterSignal(fd, seconds))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of b; false when the peer closed (or the send timed out) first.
inline bool SendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether a connection to 127.0.0.1:port is accepted.
inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = detail::loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace kel::testing
