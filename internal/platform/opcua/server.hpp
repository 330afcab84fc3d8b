// The server role of the stack: UA-TCP on Boost.Asio (a session object per connection
// on its own strand, one write in flight), the secure channel with the crypto of
// secpolicy, discovery, sessions, the attribute and view services over namespaces, and
// replaceable service handlers. Namespaces are asked on the request threads, many at
// once; they keep their own locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/platform/opcua/secpolicy.hpp"
#include "internal/platform/opcua/types.hpp"
#include "internal/platform/opcua/uatcp.hpp"

namespace kel::platform::opcua {

// A namespace of the server's address space. Every call comes from a request thread.
class Namespace {
 public:
  virtual ~Namespace() = default;
  virtual std::string Name() const = 0;
  // The index the server gave it.
  virtual void SetID(uint16_t id) = 0;
  // One attribute of a node; BadNodeIdUnknown in the status for an unknown node.
  virtual DataValue Attribute(const NodeId& id, uint32_t attribute) = 0;
  // The references of one node, the description's filters applied.
  virtual BrowseResult Browse(const BrowseDescription& d) = 0;
  // A write of one attribute: its status.
  virtual uint32_t SetAttribute(const NodeId& id, uint32_t attribute, const DataValue& v) = 0;
  // Whether monitored items on its nodes sample only when NotifyChanged names their node
  // (and once when created), so that idle items cost nothing.
  virtual bool SampleOnNotifyOnly() const { return false; }
  // The identity by which monitored items and NotifyChanged match a node: a namespace
  // whose lookups ignore letter case folds it, so every spelling of an id is one node.
  virtual NodeId Identity(const NodeId& id) const { return id; }
};

// The session, channel and peer a service handler runs for.
struct RequestInfo {
  uint32_t ChannelId = 0;
  NodeId AuthenticationToken;
  std::string PeerAddress;
};

// A replacement service handler: the whole decoded message body (type id first) in, the
// response body (EncodeMessage) out, or a StatusError that fails the service.
using ServiceHandler =
    std::function<Result<std::string>(const RequestInfo& info, std::string_view body)>;

struct ServerEndpoint {
  const Policy* SecurityPolicy = nullptr;  // None when null
  uint32_t Mode = 1;                       // 1 none, 2 sign, 3 sign and encrypt
};

struct ServerConfig {
  std::string Host = "127.0.0.1";
  int Port = 4840;  // 0 picks a free port (tests)
  std::string ApplicationName = "OPC UA server";
  std::string Manufacturer, ProductName;
  std::string ProductUri = "urn:tolvane:product";
  std::vector<ServerEndpoint> Endpoints{{}};
  std::string Certificate;  // DER; required for a policy other than None
  Key PrivateKey;
  bool Anonymous = true;
  // Checks a user name and password; user name tokens are refused without one.
  std::function<bool(std::string_view user, std::string_view password)> ValidateUser;
  // Decides on a client certificate of a secure channel (Good or a Bad status); every
  // parsed certificate within its validity is taken without one.
  std::function<uint32_t(const platform::opcua::Certificate& client)> TrustClient;
  // Connections from other than loopback addresses are closed at once.
  bool LoopbackOnly = false;
  // How long a session lives on once its channel closed, at most (its own time-out may
  // be shorter): long enough to come back on a new channel, short enough that abandoned
  // sessions do not hold the session slots.
  std::chrono::milliseconds OrphanTimeout = std::chrono::minutes(5);
  core::Logger Log;  // the stack logs only here
  int Threads = 4;
  Limits Buffers{};
};

// The server's limits, each answered with its standard status.
inline constexpr size_t kMaxChannels = 100, kMaxSessions = 100, kMaxSubscriptionsPerSession = 20,
                        kMaxMonitoredItemsPerSession = 50000, kMaxQueuedPublish = 10,
                        kMaxBrowsePoints = 10, kMaxNodesPerRequest = 10000;

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(ServerConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a namespace before Start; its index (1 for the first).
  uint16_t AddNamespace(std::shared_ptr<Namespace> ns);
  // Adds a reference from a node of namespace 0 (Objects, say) to another node.
  void AddReference(const NodeId& from, const ReferenceDescription& ref);
  // Replaces the handler of one request type (binary encoding id) before Start.
  void SetHandler(uint32_t requestType, ServiceHandler h);
  bool HasHandler(uint32_t requestType) const;

  // Binds and starts serving; the listen error is returned unchanged.
  kel::Err Start(const core::Context& ctx);
  // Stops serving and closes every connection. Safe twice.
  void Close();
  uint16_t Port() const;
  // "opc.tcp://host:port" with the configured host (an IPv6 host in brackets).
  std::string EndpointUrl() const;

  // Whether an activated session belongs to the authentication token.
  bool SessionOf(const NodeId& authenticationToken) const;
  // How many subscriptions live in all sessions.
  size_t Subscriptions() const;
  // Every monitored item on the node samples now.
  void NotifyChanged(const NodeId& node);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a reference of type t passes the description's type filter (null: every type;
// subtypes of the namespace 0 reference types when asked).
bool ReferenceTypeMatches(const BrowseDescription& d, const NodeId& t);

// A forward reference of a namespace 0 reference type to a node of namespace 0 (the ids
// of ns0.hpp), described as namespace 0 describes it: HasTypeDefinition to FolderType,
// say. None for an id namespace 0 does not hold.
std::optional<ReferenceDescription> Ns0Reference(uint32_t referenceType, uint32_t target);

// The ERR body of a status and a reason.
std::string ErrorBody(uint32_t status, std::string_view reason);

}  // namespace kel::platform::opcua
