// libFuzzer entry point for the broker after decoding: sessions, subscriptions, retained
// messages and the topic tree fed packet sequences by two clients of one running engine.
// The input is the bytes client A sends, then "\n--B--\n" and the bytes client B sends; B
// connects after A has sent everything, so it meets A's session, subscriptions and
// retained messages. Each client then closes its sending side and reads until the broker
// closes the connection. The engine lives for the whole run, as a broker does.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/testing/ports.hpp"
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
  const int ca = kel::testing::DialLoopback(port, 2);
  if (ca < 0) std::abort();
  kel::testing::SendAll(ca, a);
  const int cb = kel::testing::DialLoopback(port, 2);
  if (cb < 0) std::abort();
  kel::testing::SendAll(cb, b);
  drain(ca);
  drain(cb);
  return 0;
}
