// The test proxy's freeze: a dead path passes no byte either way and closes nothing; a
// connection open at the freeze stays dead after it, one made during it gets through.
#include "internal/redundancy/testing/proxy.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kel::redundancy::testing {
namespace {

// A loopback echo server on a port of its own.
struct echo {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  echo() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    threads.emplace_back([this] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        threads.emplace_back([c] {
          char buf[256];
          for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) ::send(c, buf, n, MSG_NOSIGNAL);
          ::close(c);
        });
      }
    });
  }
  ~echo() {
    ::shutdown(fd, SHUT_RDWR);
    threads.front().join();
    ::close(fd);
    // The proxy, gone first, has closed every connection to here.
    for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
  }
};

// What comes back within limit ms: the echo, "" for nothing, "closed" for an end.
std::string exchange(int fd, const std::string& text, int limit) {
  if (!text.empty()) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, limit) <= 0) return "";
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n <= 0 ? "closed" : std::string(buf, static_cast<size_t>(n));
}

TEST(ProxyFreeze, DeadPathThenHeal) {
  echo target;
  auto p = Proxy::Start("127.0.0.1:" + std::to_string(target.port));
  ASSERT_TRUE(p) << p.err().Text();
  const int port = std::stoi((*p)->URL().substr((*p)->URL().rfind(':') + 1));
  int before = DialLoopback(port);
  ASSERT_GE(before, 0);
  EXPECT_EQ(exchange(before, "a", 2000), "a");

  (*p)->SetMode(Proxy::Mode::Freeze);
  EXPECT_EQ(exchange(before, "b", 300), "");
  int during = DialLoopback(port);  // accepted, as a path that drops packets lets a SYN wait
  ASSERT_GE(during, 0);
  EXPECT_EQ(exchange(during, "c", 300), "");

  (*p)->SetMode(Proxy::Mode::Forward);
  EXPECT_EQ(exchange(during, "", 2000), "c");
  EXPECT_EQ(exchange(during, "d", 2000), "d");
  EXPECT_EQ(exchange(before, "e", 300), "") << "a connection open at the freeze stays dead";
  int after = DialLoopback(port);
  ASSERT_GE(after, 0);
  EXPECT_EQ(exchange(after, "f", 2000), "f");
  for (int fd : {before, during, after}) ::close(fd);
}

}  // namespace
}  // namespace kel::redundancy::testing
