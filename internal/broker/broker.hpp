// The server's embedded MQTT broker: the platform engine with one sign-in (the
// configured user name and password), a publish allow-list for outside clients, and an
// in-process client for the server's own traffic (the poller's tag and state messages,
// the Sparkplug edge node), which passes neither check.
//
//   auto b = broker::Start(cfg.MQTT, /*publish=*/{}, log);
//   (*b)->Publish(broker::TagTopic(site, line, machine, tag), json, /*retain=*/true);
//   auto stop = (*b)->Subscribe("spBv1.0/g/NCMD/n", [](auto topic, auto payload) {...});
//   (*b)->Close();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/broker/payload.hpp"
#include "internal/broker/topic.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::platform::mqtt {
class Server;
}
namespace kel::config {
struct MQTTConfig;
}

namespace kel::broker {

// Called synchronously on the publisher's thread (an outside client's connection or a
// caller of Publish) while the engine delivers; the views live during the call only.
// A handler hands its work off and returns at once.
using Handler = std::function<void(std::string_view topic, std::string_view payload)>;

// Ends one subscription. Safe to call more than once, and after the broker has closed
// or gone (then it does nothing).
using Unsubscribe = std::function<void()>;

class Broker {
 public:
  ~Broker();  // closes the engine when Close was not called
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Publishes at QoS 0 through the in-process client. An empty payload with retain
  // removes the retained message of the topic. Returns the engine's error (a topic the
  // engine refuses, a closed broker). Any thread. Has the shape of the poller's
  // Publisher.
  Err Publish(std::string_view topic, std::string_view payload, bool retain);

  // Subscribes handler to filter in-process under a fresh id (1, 2, ... never reused);
  // retained messages that match are delivered before it returns. The returned
  // function removes exactly this subscription. Any thread.
  Result<Unsubscribe> Subscribe(std::string_view filter, Handler handler);

  // Running is true from Start until Close; Clients counts outside clients that are
  // connected and signed in. Any thread.
  broker::Health Health() const;
  // The bound TCP address as host:port; empty when the broker has no TCP listener.
  const std::string& Addr() const { return listen_; }

  // Stops the listeners and closes every client connection. Safe to call twice.
  Err Close();

 private:
  struct Shared;
  friend Result<std::unique_ptr<Broker>> Start(std::string_view, std::string_view, std::string_view,
                                               std::vector<std::string>, core::Logger, size_t);
  Broker() = default;

  std::shared_ptr<Shared> sh_;
  std::string listen_;
  std::atomic<int64_t> subID_{0};
  core::Logger log_;
};

// Starts the broker. listen is "host:port" (port 0 picks a free port; empty: no TCP
// listener, in-process traffic only). Outside clients are admitted only with exactly
// user and pass, and never while either is empty; they may subscribe to anything and
// publish only to a topic equal to one entry of publish. topics is how many topics the
// server keeps retained (the tags and machine states of the catalog): the retained store
// holds them and a quarter more for machines added later, and never less than the
// engine's default. Failures: "mqtt auth hook: %w", "mqtt listen on %s: %w", "mqtt
// listener: %w", "mqtt serve: %w".
Result<std::unique_ptr<Broker>> Start(std::string_view listen, std::string_view user,
                                      std::string_view pass, std::vector<std::string> publish,
                                      core::Logger log, size_t topics = 0);
// The same from the configuration's mqtt block (tcpListen, username, password).
Result<std::unique_ptr<Broker>> Start(const config::MQTTConfig& cfg,
                                      std::vector<std::string> publish, core::Logger log,
                                      size_t topics = 0);

}  // namespace kel::broker
