// API keys and the read-only external API under /api/v1/ext: administrators make, list
// and revoke keys (a key is shown once; the store keeps its SHA-256 and prefix), and
// outside systems read plant data with "Authorization: Bearer tlv_...". Also the two
// administrators' answers about the server's own publishing services.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::store {
class Q;
}

namespace kel::api {

class RouteSet;

// The embedded MQTT broker as mqttInfo tells of it.
struct BrokerFacts {
  bool running = false;
  std::string tcpListen;
  int64_t clients = 0;
};
// The OPC UA server's Info.
struct OPCUAFacts {
  bool running = false;
  std::string endpoint;
  std::string security;
  int64_t tags = 0;
};

// Borrowed: the application keeps each alive while the server runs. Empty hooks are
// the parts of the system that are absent.
struct APIKeyDeps {
  store::Q* db = nullptr;  // the pool
  // The alarm engine's list as a JSON array (its order and keys).
  std::function<Result<std::string>(const core::Context&)> alarms;
  std::function<BrokerFacts()> broker;
  std::string mqttUsername;  // the broker user of the server's own publisher
  // The Sparkplug topic filter of the edge publisher; empty when it is off.
  std::function<std::string()> sparkplugTopic;
  std::function<OPCUAFacts()> opcua;
};

class APIKeys {
 public:
  // srv and everything in deps must outlive the value.
  APIKeys(Server& srv, APIKeyDeps deps);
  APIKeys(const APIKeys&) = delete;
  APIKeys& operator=(const APIKeys&) = delete;

  // listAPIKeys, createAPIKey, revokeAPIKey, mqttInfo, opcuaServerInfo, extInfo,
  // extAlarms and the filter requireAPIKey.
  void Register(RouteSet& s);

  // The gate of /ext: GET and HEAD only, a key in "Authorization: Bearer tlv_...",
  // then the key's identity (user "api:<name>", role admin, id 0) in the request.
  Handler requireAPIKey(Handler next);
  // The key's name; empty when no active, unexpired key matches.
  Result<std::string> checkAPIKey(const core::Context& ctx, std::string_view key);

  void listAPIKeys(Response& w, Request& r);
  void createAPIKey(Response& w, Request& r);
  void revokeAPIKey(Response& w, Request& r);
  void mqttInfo(Response& w, Request& r);
  void opcuaServerInfo(Response& w, Request& r);
  void extInfo(Response& w, Request& r);
  void extAlarms(Response& w, Request& r);

 private:
  Server& srv_;
  APIKeyDeps d_;
};

}  // namespace kel::api
