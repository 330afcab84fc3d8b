// An MQTT 3.1.1 client on our own codec, over netx (TCP or TLS). One I/O thread owns the
// connection: it reads and decodes, acknowledges, writes what the callers queue and keeps
// the session alive. Messages and the loss notice go through a bounded queue to one
// delivery thread, so a callback that waits (for a lock its caller holds while waiting on
// a completion handle) never holds up the acknowledgements. No reconnection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::platform::mqtt {

// A CONNACK refusal (MQTT 3.1.1 3.2.2.3); Code is the return code 1-5.
struct ConnackError final : ErrorValue {
  uint8_t Code = 0;
  explicit ConnackError(uint8_t c) : Code(c) {}
  std::string Text() const override;
};

struct ClientOptions {
  // "tcp://host:port" or "ssl://host:port".
  std::string Broker;
  std::string ClientID;
  std::string Username;
  std::string Password;  // never part of an error text
  bool CleanSession = true;
  std::chrono::seconds KeepAlive{30};
  core::Duration PingTimeout = std::chrono::seconds(10);
  core::Duration DialTimeout = std::chrono::seconds(30);
  core::Duration ConnectTimeout = std::chrono::seconds(30);  // CONNECT to CONNACK
  core::Duration WriteTimeout = std::chrono::seconds(10);
  uint32_t MaxIncomingPacket = 16u << 20;
  // PEM file of roots trusted beside the system's (tests); empty for none.
  std::string CAFile;
  // Delivery queue bounds; past them a message is dropped and counted.
  size_t MaxQueuedMessages = 10000;
  size_t MaxQueuedBytes = 64u << 20;
  // Called on the delivery thread, one message at a time.
  std::function<void(const std::string& topic, const std::string& payload)> OnMessage;
  // Called once on the delivery thread when the session ends for any reason but
  // Disconnect.
  std::function<void(const Err& cause)> OnLost;
};

// A completion handle: done once the broker answered (or the session ended).
class Token {
 public:
  // Whether the operation completed within d.
  bool WaitFor(core::Duration d);
  // The operation's error once done; empty on success or while pending.
  Err Error() const;

  // Used by the client.
  void Complete(Err e);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Err err_;
};
using TokenPtr = std::shared_ptr<Token>;

class Client {
 public:
  explicit Client(ClientOptions opts);
  ~Client();  // Disconnect(0) when still connected
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the dial and the CONNECT; the handle completes with CONNACK or the failure.
  // Call once.
  TokenPtr Connect();
  // QoS 0 or 1; completes with the SUBACK ("subscription refused by the broker" for a
  // failure code).
  TokenPtr Subscribe(const std::string& filter, uint8_t qos);
  TokenPtr Unsubscribe(const std::string& filter);
  // QoS 0 completes once written; QoS 1 with the PUBACK. Never blocks.
  TokenPtr Publish(const std::string& topic, const std::string& payload, uint8_t qos, bool retain);
  // Sends DISCONNECT, waits at most grace for it to be written, then closes. No callback
  // starts after it returns (one already running may still finish, so callbacks must not
  // reach an owner that is gone: capture a weak reference). Safe twice.
  void Disconnect(core::Duration grace);
  // Messages dropped because the delivery queue was full.
  uint64_t Dropped() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kel::platform::mqtt
