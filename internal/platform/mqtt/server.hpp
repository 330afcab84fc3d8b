// The MQTT 3.1.1 / 5.0 broker engine: TCP listeners on Asio, sessions and retained
// messages in memory, QoS 0-2, wills, keep-alive, session expiry, and an in-process
// client whose publications and subscriptions need no network and pass no hook. What
// outside clients may do is decided by hooks (authentication, topic permission); the
// engine knows nothing of the application that embeds it.
//
//   mqtt::Server srv(opts);
//   srv.AddHook(hook);                          // authentication, topic permission
//   srv.AddListener("tcp", "127.0.0.1:1883");   // ListenerAddr("tcp") tells the port
//   srv.Serve();
//   srv.Publish("uns/a/b", payload, /*retain=*/true);
//   srv.Subscribe("cmd/#", id, [](const mqtt::InlineMessage& m) { ... });
//   srv.Close();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/platform/mqtt/packet.hpp"

namespace kel::platform::mqtt {

// An outside client as the hooks see it.
struct ClientInfo {
  std::string clientId;
  std::string username;    // empty when the CONNECT carried none
  std::string remoteAddr;  // "ip:port" of the peer
  std::string listener;    // id of the listener that accepted it
  Version version = Version::V5;
};

enum class Access : uint8_t {
  Read,   // subscribe to a topic filter
  Write,  // publish to a topic name (will messages included)
};

enum class HookPoint : uint8_t { ConnectAuthenticate, ACLCheck };

// A hook answers for the points it Provides. Hooks are called on connection threads,
// concurrently and without engine locks held, so they must be thread-safe and quick.
// With several hooks, a request is allowed when any hook providing the point allows
// it; when no hook provides a point, every request is refused (deny by default).
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::string_view ID() const = 0;
  virtual bool Provides(HookPoint p) const = 0;
  // CONNECT of an outside client (user name and password are in pk).
  virtual bool OnConnectAuthenticate(const ClientInfo& c, const Connect& pk);
  // A publish to topic (Write) or a subscription to filter (Read). A refused publish is
  // answered "Not authorized" (MQTT 5 QoS 1/2) or dropped; a refused subscription
  // gets a failure code in SUBACK.
  virtual bool OnACLCheck(const ClientInfo& c, std::string_view topic, Access a);
};

// Admits every client and every topic; for tests and tools only.
class AllowAllHook final : public Hook {
 public:
  std::string_view ID() const override { return "allow-all"; }
  bool Provides(HookPoint) const override { return true; }
  bool OnConnectAuthenticate(const ClientInfo&, const Connect&) override { return true; }
  bool OnACLCheck(const ClientInfo&, std::string_view, Access) override { return true; }
};

struct Options {
  // Largest packet accepted from a client, fixed header included; announced to MQTT 5
  // clients in CONNACK. Also bounds each connection's read buffer.
  uint32_t maxPacketSize = 1u << 20;
  size_t maxTopicLength = 4096;
  size_t maxTopicLevels = 128;
  size_t maxUserProperties = 64;
  size_t maxTopicsPerPacket = 256;
  size_t maxClientIdLength = 256;
  size_t maxConnections = 1000;
  // Sessions, connected or not; when full, the oldest disconnected session is dropped.
  size_t maxSessions = 10000;
  size_t maxSubscriptionsPerClient = 1000;
  // QoS 1/2 publications a client may leave unacknowledged towards us (MQTT 5 Receive
  // Maximum); our QoS 1/2 deliveries in flight per client are capped by maxInflightOut.
  uint16_t receiveMaximum = 256;
  uint16_t maxInflightOut = 64;
  // Outgoing queue of one session. Past either bound a QoS 0 message is dropped for
  // that client; a QoS 1/2 message disconnects a connected client (Quota exceeded) and
  // is dropped for a disconnected one. The publisher is never held up.
  size_t maxQueuedMessages = 10000;
  size_t maxQueuedBytes = 16u << 20;
  // Upper bound of session expiry; also the expiry of MQTT 3.1.1 clean-session-0
  // sessions, which the standard leaves open.
  std::chrono::seconds maxSessionExpiry = std::chrono::hours(24);
  // Server Keep Alive: when non-zero, clients asking for more (or for none) get this.
  uint16_t maxKeepAlive = 0;
  uint16_t topicAliasMaximum = 16;
  size_t maxRetainedMessages = 1000000;
  size_t maxRetainedBytes = 256u << 20;
  // A connection that has not sent CONNECT by then is closed.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  // A connection whose write has not completed by then is closed (a peer that stopped
  // reading with its TCP window full).
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds housekeepingInterval = std::chrono::seconds(1);
  int threads = 2;
  core::Logger log;
  // Time for keep-alive, expiry and timeouts; null means the real clock.
  const core::Clock* clock = nullptr;
};

// Figures for health pages and metrics, read without stopping the engine.
struct Health {
  bool running = false;
  int64_t clients = 0;           // outside clients connected and authenticated
  int64_t connections = 0;       // open TCP connections, authenticated or not
  int64_t sessions = 0;          // sessions held, connected or not
  int64_t subscriptions = 0;     // filters subscribed, in-process ones included
  int64_t retained = 0;          // retained messages held
  uint64_t messagesIn = 0;       // PUBLISH received from clients plus in-process publishes
  uint64_t messagesOut = 0;      // PUBLISH sent to clients plus in-process deliveries
  uint64_t messagesDropped = 0;  // deliveries dropped by queue bounds or expiry
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  uint64_t connectsRefused = 0;  // CONNECTs refused (authentication, protocol, limits)
};

// A message as an in-process handler receives it; views valid during the call only.
struct InlineMessage {
  std::string_view topic;
  std::string_view payload;
  uint8_t qos = 0;
  bool retain = false;
  // MQTT 5 properties the publisher set (content type, user properties, ...); null
  // when there are none.
  const Properties* props = nullptr;
};

using InlineHandler = std::function<void(const InlineMessage&)>;

struct InlineSubscribeOptions {
  uint8_t qos = 2;  // the largest QoS delivered (the message keeps a lower one)
  // Deliver the retained messages that match, synchronously inside Subscribe.
  bool sendRetained = true;
};

class Server {
 public:
  explicit Server(Options opt);
  // Closes the server when still open.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a hook; an id already added is an error. Call before Serve.
  Err AddHook(std::shared_ptr<Hook> h);
  // Binds a TCP listener on "host:port" (port 0 chooses a free one; IPv6 as
  // "[::1]:port"). Accepting starts with Serve (at once when already serving).
  Err AddListener(std::string id, std::string address);
  // The bound address of a listener as host:port; empty when there is no such id.
  std::string ListenerAddr(std::string_view id) const;
  // Starts the engine's threads and the listeners; returns at once.
  Err Serve();
  // Stops listeners, closes every connection (MQTT 5 clients get "Server shutting
  // down") and joins the threads. Safe to call twice.
  Err Close();

  // --- In-process client: no network, no hooks. Callable from any thread. ---
  // Publishes as if a client had; handlers of matching in-process subscriptions run
  // synchronously on the calling thread before Publish returns. An empty payload with
  // retain clears the retained message of the topic.
  Err Publish(std::string_view topic, std::string_view payload, bool retain, uint8_t qos = 0);
  // Subscribes handler to filter under id; (filter, id) names the subscription, and
  // subscribing the same pair again replaces its handler. Handlers are called on the
  // publisher's thread (a client connection or a caller of Publish) with no engine lock
  // held, and must return quickly; a handler may call Publish, Subscribe and
  // Unsubscribe. Shared subscriptions ("$share/...") are refused.
  Err Subscribe(std::string_view filter, int64_t id, InlineHandler handler,
                InlineSubscribeOptions opts = {});
  // Ends the subscription (filter, id); an error when there is none. A delivery already
  // running on another thread may still finish after it returns.
  Err Unsubscribe(std::string_view filter, int64_t id);

  Health GetHealth() const;
  // Keep-alive, connect and write timeouts, will delays and session and retained
  // message expiry. The engine runs it every housekeepingInterval; tests that drive a
  // ManualClock may call it directly.
  void Housekeep();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kel::platform::mqtt
