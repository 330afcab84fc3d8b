// libFuzzer entry point for WebSocket frames and messages: the bytes after an upgrade go
// through a running HTTP server's WebSocket reader (frames, masking, fragments, control
// frames, its message limit), and each message it yields through the live channel's
// message decoder and the raw value stream's subscribe reader. The input is what the
// client sends after the handshake; it then closes its sending side, reads until the
// server closes, and waits for the session to end. The server lives for the whole run.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "internal/api/http.hpp"
#include "internal/api/livestream.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/api/transport/websocket.hpp"
#include "internal/api/transport/wsclient.hpp"
#include "internal/core/testing/ports.hpp"

namespace {

using namespace kel;

// The message limit of both readers, small so that it is reached.
constexpr size_t kLimit = 4096;

// Lives as long as the fuzzer.
api::HTTPServer* server = nullptr;

int serverPort() {
  static const int port = [] {
    api::HTTPServerOptions o;
    o.readHeaderTimeout = std::chrono::seconds(2);
    o.ioThreads = 1;
    o.workers = 4;
    server = new api::HTTPServer(o);
    auto addr = server->Listen("127.0.0.1:0", [](api::Response& w, api::Request& r) {
      api::WebSocketOptions opts;
      opts.readLimit = kLimit;
      opts.closeTimeout = std::chrono::milliseconds(500);
      (void)w.AcceptWebSocket(r, opts, [](api::WebSocket& ws) {
        for (;;) {
          auto m = ws.Read(core::Context::Background(), std::chrono::seconds(2));
          if (!m) return;
          api::wsIn in;
          (void)api::decodeWsIn(m->data, kLimit, in);
          (void)api::liveSubscription(m->data, kLimit);
        }
      });
    });
    if (!addr || server->Start()) std::abort();
    return std::atoi(addr->substr(addr->rfind(':') + 1).c_str());
  }();
  return port;
}

// Reads the upgrade answer up to its blank line; false when there is none.
bool readUpgrade(int fd) {
  std::string got;
  char c;
  while (got.size() < 8192 && ::recv(fd, &c, 1, 0) == 1) {
    got.push_back(c);
    if (got.ends_with("\r\n\r\n")) return got.starts_with("HTTP/1.1 101");
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = kel::testing::DialLoopback(serverPort(), 3);
  if (fd < 0) {
    std::fprintf(stderr, "ws fuzz: dial: %s\n", std::strerror(errno));
    std::abort();
  }
  constexpr std::string_view kUpgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (kel::testing::SendAll(fd, kUpgrade) && readUpgrade(fd)) {
    (void)kel::testing::SendAll(fd, std::string_view(reinterpret_cast<const char*>(data), size));
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
  // The input is over when its session is: what the session's thread still holds
  // would otherwise meet the next input, or the leak check that follows this one. A
  // session that outlives its client by seconds is a fault of its own.
  for (int i = 0; server->WebSocketSessions() > 0; i++) {
    if (i == 10'000) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
