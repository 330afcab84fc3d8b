// A blocking MQTT client on our own codec for the engine's tests: raw bytes in and
// out, with a deadline on every receive. Test support only; not part of the library.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/platform/mqtt/framer.hpp"
#include "internal/platform/mqtt/packet.hpp"

namespace kel::platform::mqtt::testing {

using namespace std::chrono_literals;

class TestClient {
 public:
  ~TestClient();
  // Connects a TCP socket to "host:port".
  static Result<std::unique_ptr<TestClient>> Dial(std::string_view addr);

  Err SendRaw(std::string_view bytes);
  Err Send(const Packet& p);
  // The next packet, decoded with version; an error on time-out, close or bad bytes.
  Result<Packet> Recv(std::chrono::milliseconds timeout = 3s);
  // The next packet of type T, failing on any other.
  template <class T>
  Result<T> Expect(std::chrono::milliseconds timeout = 3s) {
    auto p = Recv(timeout);
    if (!p) return p.err();
    if (!std::holds_alternative<T>(*p)) return Err::Newf("got {}", PacketTypeName(TypeOf(*p)));
    return std::get<T>(std::move(*p));
  }
  // True when the server closed the connection within timeout (packets before the
  // close are skipped; the last DISCONNECT, if any, is kept in lastDisconnect).
  bool WaitClosed(std::chrono::milliseconds timeout = 3s);
  // Sends CONNECT and waits for CONNACK.
  Result<Connack> Connect(Connect c);
  // Sets the receive buffer size (before connecting matters most); for slow readers.
  void SetRecvBuffer(int bytes);

  Version version = Version::V5;
  std::optional<Disconnect> lastDisconnect;

 private:
  TestClient() : framer_(1u << 24) {}
  int fd_ = -1;
  Framer framer_;
};

// Shorthands for packets the tests send.
Connect MakeConnect(std::string clientId, Version v, std::string user = {}, std::string pass = {});
Publish MakePublish(std::string topic, std::string payload, uint8_t qos = 0, bool retain = false,
                    uint16_t id = 0);
Subscribe MakeSubscribe(uint16_t id, std::string filter, uint8_t qos = 0);

}  // namespace kel::platform::mqtt::testing
