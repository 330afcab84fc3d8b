// Plain blocking sockets and one thread per relayed connection: a test opens a handful.
#include "internal/pgtest/relay.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace kel::pgtest {
namespace {

// How often a waiting thread looks at the freeze and stop flags.
constexpr int kTickMs = 20;

// Tries each address the name resolves to, in the resolver's order, and returns the first socket
// that connects, or -1 if the lookup or every attempt fails. The caller owns the descriptor.
int dial(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Reset so that a failure on the last address returns -1 and not the number of a closed
    // descriptor.
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd >= 0) {
    // Turns off Nagle's algorithm so that small protocol messages are passed on at once instead of
    // waiting for earlier ones to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// send may take only part of the buffer, so this loops until all n bytes are handed over. False
// means the peer is gone or the socket failed; some bytes may have been sent by then.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default kill the whole test process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Sets everything up before the accept thread starts, so that thread sees finished fields. On an
// early error return the destructor of r cleans up.
Result<std::unique_ptr<Relay>> Relay::Start(std::string host, int port) {
  std::unique_ptr<Relay> r(new Relay());
  r->host_ = std::move(host);
  r->targetPort_ = port;
  r->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listenFd_ < 0) return Err::Newf("relay: socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so parallel tests do not collide. getsockname then
  // overwrites the address with the real one, from which port_ is read.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(r->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(r->listenFd_, 64) != 0 ||
      ::getsockname(r->listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return Err::Newf("relay: listen: {}", std::strerror(errno));
  r->port_ = ntohs(a.sin_port);
  // The thread keeps a raw pointer. That holds because the relay lives on the heap and cannot be
  // copied or moved; only the owning pointer moves to the caller.
  r->acceptor_ = std::thread([p = r.get()] { p->acceptLoop(); });
  return r;
}

Result<std::unique_ptr<Relay>> Relay::ToServerOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return Err::New("relay: the server URL is not a postgres:// URL");
  std::string_view auth = url.substr(scheme + 3);
  // The path and query go first, so an "@" or ":" inside them cannot be mistaken for part of the
  // authority.
  auth = auth.substr(0, auth.find_first_of("/?"));
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  const size_t colon = auth.rfind(':');
  std::string host(auth.substr(0, colon));
  // PostgreSQL's default, used when the URL names no port. A colon with nothing or non-digits
  // after it is an error, not the default.
  int port = 5432;
  if (colon != std::string_view::npos) {
    std::string_view p = auth.substr(colon + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size())
      return Err::Newf("relay: bad port in \"{}\"", auth);
  }
  if (host.empty()) host = "127.0.0.1";
  return Start(std::move(host), port);
}

std::string Relay::Through(std::string_view url) const {
  const std::string at = "127.0.0.1:" + std::to_string(port_);
  const size_t scheme = url.find("://");
  // In key=value form a later keyword wins.
  if (scheme == std::string_view::npos)
    return std::string(url) + " host=127.0.0.1 port=" + std::to_string(port_);
  const size_t start = scheme + 3;
  size_t end = url.find_first_of("/?", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  const size_t user = authority.rfind('@');
  const size_t hostAt = user == std::string_view::npos ? start : start + user + 1;
  return std::string(url.substr(0, hostAt)) + at + std::string(url.substr(end));
}

// The order matters: raise the flag, join the acceptor, and only then collect the pump threads,
// since the acceptor is what adds to that list.
Relay::~Relay() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Not joinable when Start gave up before creating the thread.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> ts;
  {
    // The list is swapped out so that the joins run without holding the lock. Pumps that ended
    // earlier are still in it and join at once.
    std::lock_guard lk(mu_);
    ts.swap(threads_);
  }
  for (std::thread& t : ts) t.join();
}

void Relay::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The time-out brings the loop back to stop_ at least every 20 ms when nobody connects. Zero
    // (time-out) and negative (error or signal) both just retry.
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Runs while frozen too: the connection to the server is opened, but pump moves nothing until
    // the thaw. If the server cannot be reached, the client is closed.
    const int s = dial(host_, targetPort_);
    if (s < 0) {
      ::close(c);
      continue;
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted before the thread exists, so the decrement at the end of pump cannot come first and
    // take the count below zero.
    ++conns_;
    std::lock_guard lk(mu_);
    threads_.emplace_back([this, c, s] { pump(c, s); });
  }
}

// Copies bytes both ways until either side closes or fails or the relay stops, then closes both
// sockets, which it owns. An end of stream from one side ends both directions; half-closed
// connections are not kept.
void Relay::pump(int client, int server) {
  char buf[65536];
  while (!stop_) {
    if (frozen_) {
      // Read nothing: the peers' kernels keep what they sent, as on a stalled path.
      ::poll(nullptr, 0, kTickMs);
      continue;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, kTickMs) <= 0) continue;
    bool closed = false;
    // frozen_ is looked at again before each direction, so a freeze during the poll or the first
    // copy holds back the next read. A chunk already read is still written out in full.
    for (int i = 0; i < 2 && !closed && !frozen_; ++i) {
      // Hang-ups and errors set revents as well; the recv below then returns 0 or fails, which
      // ends the connection.
      if (!fds[i].revents) continue;
      const int from = fds[i].fd, to = i == 0 ? server : client;
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      closed = n <= 0 || !writeAll(to, buf, static_cast<size_t>(n));
    }
    if (closed) break;
  }
  ::close(client);
  ::close(server);
  --conns_;
}

}  // namespace kel::pgtest
