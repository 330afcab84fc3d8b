// Blocking sockets and a thread per forwarded connection: a test proxy carries a few
// connections at a time, and shutdown() wakes every blocked call when the mode changes.
#include "internal/redundancy/testing/proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kel::redundancy::testing {
namespace {

void resetAndClose(int fd) {
  linger l{1, 0};  // close with RST: the client sees the refusal at once
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Result<std::unique_ptr<Proxy>> Proxy::Start(const std::string& target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos || target.substr(0, colon) != "127.0.0.1")
    return Err::Newf("proxy target {} is not 127.0.0.1:port", target);
  // The constructor is private, so make_unique can't reach it. On an early return the destructor
  // copes with a half-built proxy: it skips a descriptor of -1 and a thread that never started.
  std::unique_ptr<Proxy> p(new Proxy());
  p->targetPort_ = std::stoi(target.substr(colon + 1));
  p->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->listenFd_ < 0) return Err::Newf("socket: {}", std::strerror(errno));
  // The port stays 0, so the kernel picks a free one; getsockname then writes it back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(p->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(p->listenFd_, 64) != 0 ||
      ::getsockname(p->listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return Err::Newf("listen: {}", std::strerror(errno));
  p->port_ = ntohs(a.sin_port);
  // Started last, when the fields it reads are set. The raw pointer holds because the destructor
  // joins this thread.
  p->acceptor_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
  return p;
}

// The order matters. Shutting down the listener wakes accept, and only once the acceptor is joined
// can no new pump be added. The pumps are joined without mu_, which they need to finish.
Proxy::~Proxy() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& c : conns_) closeLocked(*c);
  }
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string Proxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The caller holds mu_. A second call returns at once, so shutdown is not repeated on a number
// that may since belong to another socket.
void Proxy::closeLocked(conn& c) {
  if (c.closed) return;
  // The pump wakes on the shutdown and closes nothing itself; the descriptors go here
  // once, under the lock, so none is closed twice or reused while still named.
  if (c.a >= 0) ::shutdown(c.a, SHUT_RDWR);
  if (c.b >= 0) ::shutdown(c.b, SHUT_RDWR);
  c.closed = true;
  cv_.notify_all();
}

void Proxy::SetMode(Mode m) {
  std::lock_guard lk(mu_);
  const Mode was = mode_;
  mode_ = m;
  if (m == Mode::Freeze) {
    // Held connections were accepted during a freeze that still lasts, so they keep their chance
    // of being forwarded.
    for (auto& c : conns_)
      if (!c->held) c->dead = true;
  } else if (was == Mode::Freeze && m == Mode::Forward) {
    // Connections marked dead stay dead; only held ones go on.
    for (auto& c : conns_) c->held = false;
    cv_.notify_all();
  } else {
    for (auto& c : conns_) closeLocked(*c);
  }
}

bool Proxy::release(conn& c) {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return c.closed || !c.held; });
    if (c.closed || c.b >= 0) return !c.closed;
  }
  // Dialled without mu_, since connect may block. SetMode or the destructor can close c meanwhile,
  // so it is checked again under the lock.
  int up = DialLoopback(targetPort_);
  std::lock_guard lk(mu_);
  if (up < 0 || c.closed) {
    if (up >= 0) ::close(up);
    closeLocked(c);
    return false;
  }
  c.b = up;
  return true;
}

void Proxy::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that gave up before being accepted is no reason to stop; other errors, such as
      // the one after the listener's shutdown, end the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::unique_lock lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // A count of 1 means the pump has dropped its copy, so nothing else uses the entry.
    std::erase_if(conns_, [](const auto& c) { return c->closed && c.use_count() == 1; });
    const Mode mode = mode_;
    if (mode == Mode::Refuse) {
      resetAndClose(fd);
      continue;
    }
    auto c = std::make_shared<conn>();
    c->a = fd;
    if (mode == Mode::Freeze) {
      c->held = true;  // its upstream opens once the freeze ends
      conns_.push_back(c);
      threads_.emplace_back([this, c] { pump(c); });
    } else if (mode == Mode::Forward) {
      lk.unlock();
      int up = DialLoopback(targetPort_);
      lk.lock();
      // The connection is not in conns_ while dialling, so a mode change in that time could not
      // cut it; it is refused here instead.
      if (up < 0 || stopping_ || mode_ != Mode::Forward) {
        if (up >= 0) ::close(up);
        resetAndClose(fd);
        continue;
      }
      c->b = up;
      conns_.push_back(c);
      threads_.emplace_back([this, c] { pump(c); });
    } else {
      conns_.push_back(c);  // held open, never read, never answered
      // b stays -1, which tells the pump there is no upstream to pass bytes to.
      threads_.emplace_back([this, c] { pump(c); });
    }
  }
}

void Proxy::pump(std::shared_ptr<conn> c) {
  char buf[16384];
  bool held = false;
  {
    std::lock_guard lk(mu_);
    held = c->held;
  }
  // up does not change inside the loop, which ends by break. If release fails, the body is skipped
  // and only the closing steps run.
  for (bool up = !held || release(*c); up;) {
    {
      // A frozen connection passes nothing until the proxy closes it.
      std::unique_lock lk(mu_);
      if (c->dead) {
        cv_.wait(lk, [&] { return c->closed; });
        break;
      }
    }
    pollfd fds[2] = {{c->a, POLLIN, 0}, {c->b, POLLIN, 0}};
    const nfds_t n = c->b >= 0 ? 2 : 1;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (nfds_t i = 0; i < n && !done; ++i) {
      // A hang-up or error is read as well: read then returns 0 or -1, and that ends the
      // connection in both directions.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        done = true;
        break;
      }
      if (c->b < 0) continue;  // a black hole swallows what it gets
      {
        std::lock_guard lk(mu_);
        if (c->closed) {
          done = true;
          break;
        }
        // Leaves only the inner loop; the next round finds dead set and waits there until closed.
        if (c->dead) break;  // read as the freeze began: lost with the path
      }
      const int to = i == 0 ? c->b : c->a;
      for (ssize_t off = 0; off < got;) {
        // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
        // an error instead of a SIGPIPE that would kill the test process.
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(got - off), MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  // Marking c closed and closing its descriptors under one lock keeps SetMode and the destructor
  // from touching numbers that are already free.
  std::lock_guard lk(mu_);
  closeLocked(*c);
  ::close(c->a);
  if (c->b >= 0) ::close(c->b);
  c->a = c->b = -1;
}

}  // namespace kel::redundancy::testing
