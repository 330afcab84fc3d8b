// What the server's files share: the server state, the connection (secure channel) and
// the session record. Private to the stack.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/opcua/channel.hpp"
#include "internal/platform/opcua/server.hpp"

namespace kel::opcua {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace srv {

// What a service sees of the secure channel it came over.
struct ChannelView {
  uint32_t ChannelId = 0;
  const Policy* P = nullptr;
  uint32_t Mode = 1;
  std::string ClientCertificate;  // DER, for a secure policy
  std::string PeerAddress;
};

struct Session {
  NodeId Id, Token;
  uint32_t ChannelId = 0;
  bool Activated = false;
  std::chrono::milliseconds Timeout{0};
  std::chrono::steady_clock::time_point LastUsed;
  std::string ServerNonce;
  std::string ClientCertificate;
  std::string Name;
  // Browse continuation points: the references still to hand out.
  std::map<std::string, std::vector<ReferenceDescription>> BrowsePoints;
  std::map<std::string, size_t> PointPage;  // the page size the point was made with
  uint32_t NextPoint = 0;
};

class Conn;

// Namespace 0: the standard nodes a client looks for.
class Ns0 final : public Namespace {
 public:
  Ns0(const ServerConfig& cfg, std::function<std::vector<std::string>()> namespaces,
      std::string applicationUri);
  std::string Name() const override { return "http://opcfoundation.org/UA/"; }
  void SetID(uint16_t) override {}
  DataValue Attribute(const NodeId& id, uint32_t attribute) override;
  BrowseResult Browse(const BrowseDescription& d) override;
  uint32_t SetAttribute(const NodeId&, uint32_t, const DataValue&) override;
  // A reference from one of its nodes to a node elsewhere (before start).
  void AddReference(const NodeId& from, const ReferenceDescription& ref);

 private:
  const ServerConfig& cfg_;
  std::function<std::vector<std::string>()> namespaces_;
  std::string appUri_;
  int64_t started_;
  std::map<NodeId, std::vector<ReferenceDescription>> extra_;
};

// Whether reference type t is ofType or one of its subtypes (namespace 0 types).
bool IsSubtype(const NodeId& t, const NodeId& ofType);

}  // namespace srv

struct Server::Impl {
  ServerConfig cfg;
  Certificate own;  // parsed cfg.Certificate, when there is one
  std::string appUri;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  asio::steady_timer sweeper{io};
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Namespace>> namespaces;  // by index, 0 first
  std::shared_ptr<srv::Ns0> ns0;
  std::map<uint32_t, ServiceHandler> handlers;
  std::atomic<bool> started{false}, closed{false};
  uint16_t port = 0;

  mutable std::mutex mu;  // the tables below
  std::map<srv::Conn*, std::weak_ptr<srv::Conn>> conns;
  std::map<NodeId, std::shared_ptr<srv::Session>> sessions;  // by authentication token
  uint32_t nextChannel = 0, nextSession = 0;

  void accept();
  void sweep();
  void forget(srv::Conn* c);
  void dropChannelSessions(uint32_t channelId);
  std::vector<EndpointDescription> endpoints() const;
  ApplicationDescription application() const;

  // One service request (type id first) of a channel: the response body.
  std::string service(const srv::ChannelView& ch, std::string_view body);
};

}  // namespace kel::opcua
