// The port reservation a test hands to a server: nothing else takes it, the server does.
#include "internal/core/testing/ports.hpp"

#include <gtest/gtest.h>

namespace {

// A listening socket on 0.0.0.0:port as our servers (and PostgreSQL, Node, mosquitto)
// open one: SO_REUSEADDR, then bind and listen; -1 when the bind fails.
int listenAnyAddress(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(FreePort, StaysReservedForTheServerItIsHandedTo) {
  const int port = kel::testing::FreePort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(kel::testing::Accepts(port)) << "refused until a server listens";
  // Another test's probe, or its own reservation, cannot take the port meanwhile.
  const int probe = kel::testing::detail::bindLoopback(port);
  EXPECT_LT(probe, 0);
  if (probe >= 0) ::close(probe);
  for (int i = 0; i < 50; ++i) EXPECT_NE(kel::testing::FreePort(), port);
  // The server it is handed to binds every address there and serves.
  const int server = listenAnyAddress(port);
  ASSERT_GE(server, 0) << "the server could not bind the reserved port";
  EXPECT_TRUE(kel::testing::Accepts(port));
  ::close(server);
  EXPECT_FALSE(kel::testing::Accepts(port));
  // Also when it starts again on the same port.
  const int again = listenAnyAddress(port);
  EXPECT_GE(again, 0);
  if (again >= 0) ::close(again);
}

}  // namespace
