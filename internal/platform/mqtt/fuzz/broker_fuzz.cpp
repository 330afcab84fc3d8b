// libFuzzer entry point for the broker after decoding: sessions, subscriptions, retained
// messages and the topic tree fed packet sequences by two clients of one running engine.
// The input is the bytes client A sends, then "\n--B--\n" and the bytes client B sends; B
// connects after A has sent everything, so it meets A's session, subscriptions and
// retained messages. Each client then closes its sending side and reads until the broker
// closes the connection. The engine lives for the whole run, as a broker does.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/mqtt/server.hpp"

namespace {

namespace mq = kel::platform::mqtt;

// Lives as long as the fuzzer.
mq::Server* broker = nullptr;

int brokerPort() {
  static const int port = [] {
    mq::Options o;
    o.maxPacketSize = 64 * 1024;
    o.maxSessions = 64;
    o.maxConnections = 16;
    o.maxQueuedMessages = 256;
    o.maxQueuedBytes = 256 * 1024;
    o.maxRetainedMessages = 1000;
    o.maxRetainedBytes = 1 << 20;
    o.maxSessionExpiry = std::chrono::seconds(5);
    o.connectTimeout = std::chrono::seconds(2);
    o.writeTimeout = std::chrono::seconds(2);
    broker = new mq::Server(o);
    if (broker->AddHook(std::make_shared<mq::AllowAllHook>()) ||
        broker->AddListener("fuzz", "127.0.0.1:0") || broker->Serve())
      std::abort();
    const std::string addr = broker->ListenerAddr("fuzz");
    return std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  }();
  return port;
}

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

void sendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the broker closed the connection
    b.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the broker closes (or 2 s pass), then closes.
void drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kSplit = "\n--B--\n";
  const size_t at = in.find(kSplit);
  const std::string_view a = in.substr(0, at);
  const std::string_view b =
      at == std::string_view::npos ? std::string_view() : in.substr(at + kSplit.size());
  const int port = brokerPort();
  const int ca = dial(port);
  sendAll(ca, a);
  const int cb = dial(port);
  sendAll(cb, b);
  drain(ca);
  drain(cb);
  return 0;
}
