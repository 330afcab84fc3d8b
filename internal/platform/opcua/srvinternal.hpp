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
#include <set>
#include <thread>

#include "internal/platform/opcua/channel.hpp"
#include "internal/platform/opcua/server.hpp"

namespace kel::platform::opcua {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace srv {

// What a service sees of the secure channel it came over.
class Conn;

struct ChannelView {
  uint32_t ChannelId = 0;
  uint32_t RequestId = 0;
  std::weak_ptr<Conn> Self;  // where a deferred response goes
  const Policy* P = nullptr;
  uint32_t Mode = 1;
  std::string ClientCertificate;  // DER, for a secure policy
  std::string PeerAddress;
};

struct MonItem {
  uint32_t Id = 0, ClientHandle = 0;
  NodeId Node;
  NodeId Identity;  // what NotifyChanged is matched against
  uint32_t Attribute = attr::Value;
  uint32_t Mode = 2;  // 0 disabled, 1 sampling, 2 reporting
  std::chrono::milliseconds Sampling{100};
  size_t QueueSize = 1;
  bool DiscardOldest = true;
  uint32_t Timestamps = 0;
  bool NotifyOnly = false;  // its namespace is sampled on notification only
  bool SampleNow = true;    // the first sample comes at once
  std::chrono::steady_clock::time_point NextSample{};
  std::optional<DataValue> Last;
  std::deque<DataValue> Queue;
};

struct Subscription {
  uint32_t Id = 0;
  std::chrono::milliseconds Interval{100};
  uint32_t Lifetime = 30, KeepAlive = 10, MaxNotifications = 0;
  bool Enabled = true;
  std::map<uint32_t, MonItem> Items;
  uint32_t Seq = 0;  // the last sequence number used
  uint32_t KeepAliveCount = 0, IdleCycles = 0;
  std::chrono::steady_clock::time_point NextPublish{};
  std::deque<NotificationMessage> Retransmit;  // the last kRetransmit messages
};

// A Publish request waiting for something to answer.
struct PendingPublish {
  std::weak_ptr<Conn> C;
  uint32_t RequestId = 0;
  RequestHeader Header;
  std::vector<uint32_t> AckResults;
};

struct Session {
  NodeId Id, Token;
  uint32_t ChannelId = 0;
  bool Activated = false;
  std::chrono::milliseconds Timeout{0};
  std::chrono::steady_clock::time_point LastUsed;
  // Set when its channel closed, cleared when it is activated on another.
  std::optional<std::chrono::steady_clock::time_point> Orphaned;
  std::string ServerNonce;
  std::string ClientCertificate;
  std::string Name;
  // Browse continuation points: the references still to hand out.
  std::map<std::string, std::vector<ReferenceDescription>> BrowsePoints;
  std::map<std::string, size_t> PointPage;  // the page size the point was made with
  uint32_t NextPoint = 0;
  std::map<uint32_t, Subscription> Subs;
  size_t ItemCount = 0;
  std::deque<PendingPublish> Publishes;
  // Status changes of expired subscriptions, for the next Publish.
  std::deque<std::pair<uint32_t, NotificationMessage>> StatusChanges;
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

inline ResponseHeader headerOf(const RequestHeader& req, uint32_t st) {
  ResponseHeader h;
  h.Timestamp = NowTicks();
  h.RequestHandle = req.RequestHandle;
  h.ServiceResult = st;
  return h;
}

inline std::string fault(const RequestHeader& req, uint32_t st) {
  ServiceFault f;
  f.Header = headerOf(req, st);
  return EncodeMessage(f);
}

// Decodes a whole request of type T (its type id first).
template <class T>
bool decodeAll(std::string_view body, T& rec) {
  Reader r(body);
  MessageType(r);
  Decode(r, rec);
  return !r.Err();
}

// Leaves the timestamps a client asked for: 0 source, 1 server, 2 both, 3 neither.
inline void stripTimestamps(DataValue& v, uint32_t which) {
  if (which == 1 || which == 3) v.HasSourceTimestamp = v.HasSourcePicoseconds = false;
  if (which == 0 || which == 3) v.HasServerTimestamp = v.HasServerPicoseconds = false;
}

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
  // The namespace of id; null for an index the server does not have. The list is fixed
  // once started, so it is read without mu.
  Namespace* namespaceOf(const NodeId& id) const {
    return id.Namespace < namespaces.size() ? namespaces[id.Namespace].get() : nullptr;
  }
  std::shared_ptr<srv::Ns0> ns0;
  std::map<uint32_t, ServiceHandler> handlers;
  std::atomic<bool> started{false}, closed{false};
  uint16_t port = 0;

  mutable std::mutex mu;  // the tables below
  std::map<srv::Conn*, std::weak_ptr<srv::Conn>> conns;
  std::map<NodeId, std::shared_ptr<srv::Session>> sessions;  // by authentication token
  uint32_t nextChannel = 0, nextSession = 0;

  asio::steady_timer engine{io};
  uint32_t nextSubscription = 0, nextItem = 0;
  std::set<NodeId> notified;  // identities whose items sample at the next engine tick
  bool notifiedAll = false;

  void accept();
  // Every 50 ms: samples the items that are due and answers Publish requests.
  void engineTick();
  // The subscription services (mu held); nullopt defers the answer (a queued Publish).
  std::optional<std::string> subscriptionService(uint32_t type, std::string_view body,
                                                 const RequestHeader& hdr, srv::Session& se,
                                                 const srv::ChannelView& ch);
  void sweep();
  void forget(srv::Conn* c);
  // Marks the channel's sessions as without a channel; they wait for another one.
  void dropChannelSessions(uint32_t channelId);
  // At the session cap (mu held): drops the session without a channel idle longest;
  // false when every session has one.
  bool dropOrphan();
  std::vector<EndpointDescription> endpoints() const;
  ApplicationDescription application() const;

  // One service request (type id first) of a channel: the response body.
  // nullopt when the answer comes later (a queued Publish).
  std::optional<std::string> service(const srv::ChannelView& ch, std::string_view body);
};

}  // namespace kel::platform::opcua
