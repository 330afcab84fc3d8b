// Internals of the broker engine shared by its .cpp files (never included outside
// this folder: it brings in Asio). Lock order: sessionsMu_ -> treeMu_ -> Session::mu;
// retainedMu_ -> Session::mu. No hook, handler or socket call runs under any of them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/platform/mqtt/codec.hpp"
#include "internal/platform/mqtt/framer.hpp"
#include "internal/platform/mqtt/server.hpp"
#include "internal/platform/mqtt/topictree.hpp"

namespace kel::platform::mqtt {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Connection;
class Session;

// A published message, shared by every queue it reaches. Immutable once shared, except
// Wire: the QoS 0 encodings, filled only by the thread that fans the message out, which
// copies them into each subscriber's queue. The retained store may hold millions that
// no client ever takes, so the encodings take no room until one is made.
struct Msg {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool retain = false;
  std::unique_ptr<Properties> props;  // MQTT 5 properties forwarded to receivers
  int64_t expiresAt = 0;              // steady-clock nanoseconds; 0: never expires
  uint64_t origin = 0;                // serial of the publishing session; 0 in-process
  size_t Cost() const { return topic.size() + payload.size() + 64; }
  // The encoding for MQTT 5 or 3.1.1 with the retain flag or without; empty until made.
  std::string& Wire(bool v5, bool retainFlag) const {
    if (!wire) wire = std::make_unique<std::string[]>(4);
    return wire[size_t{v5} * 2 + size_t{retainFlag}];
  }

 private:
  mutable std::unique_ptr<std::string[]> wire;
};
using MsgPtr = std::shared_ptr<const Msg>;

// Retained messages matched by one subscription, sent a few at a time so a large store
// neither floods the queue nor is cut by its bound.
struct RetainedBatch {
  std::vector<MsgPtr> msgs;
  size_t next = 0;
  uint8_t qos = 0;
  uint32_t subId = 0;
};

// Room a Run may take before the next delivery starts another, so that one queue item
// stays within about one write; a written batch's buffer about this size is kept for
// the next run.
inline constexpr size_t kRunBytes = 64 * 1024;

// A delivery waiting in a session's queue. Our own answers (CONNACK, acknowledgements,
// SUBACK, UNSUBACK, PINGRESP) wait apart from these, in Session::control.
struct OutItem {
  enum class Kind : uint8_t {
    Run,       // QoS 0 deliveries in a row, their encodings back to back in bytes
    Message,   // a delivery encoded when written (QoS 1/2, subscription ids, expiry)
    Resend,    // an in-flight delivery of a resumed session (packetId)
    Retained,  // a RetainedBatch
  };
  Kind kind = Kind::Message;
  uint8_t qos = 0;
  bool retain = false;
  uint16_t packetId = 0;
  uint32_t count = 1;  // messages (Run) or packets it holds, as the queue bound counts them
  MsgPtr msg;
  std::string bytes;
  std::vector<uint32_t> subIds;
  std::shared_ptr<RetainedBatch> batch;
  size_t cost = 0;
};

// A QoS 1/2 delivery sent and not yet acknowledged (MQTT 5.0 4.3).
struct Inflight {
  MsgPtr msg;
  uint8_t qos = 1;
  bool retain = false;
  bool released = false;  // PUBREC seen, PUBREL sent, waiting for PUBCOMP
  std::vector<uint32_t> subIds;
};

struct SubRecord {
  SubOptions opts;
  uint32_t id = 0;
};

constexpr uint8_t kTargetSession = 1;
constexpr uint8_t kTargetInline = 2;

// SubTarget with a kind, so the fan-out tells sessions and handlers apart cheaply.
class Target : public SubTarget {
 public:
  explicit Target(uint8_t k) : kind(k) {}
  const uint8_t kind;
};

// The MQTT session of one client id; outlives its connections while its expiry runs.
class Session final : public Target, public std::enable_shared_from_this<Session> {
 public:
  Session(std::string id, uint64_t serial)
      : Target(kTargetSession), clientId(std::move(id)), serial(serial) {}

  const std::string clientId;
  const uint64_t serial;

  std::mutex mu;
  // Guarded by mu.
  std::shared_ptr<Connection> conn;  // null while disconnected
  bool writeScheduled = false;       // a write is posted or in flight on conn
  bool overflowed = false;           // a Quota-exceeded disconnect is on its way
  std::deque<OutItem> queue;
  size_t queuedBytes = 0;
  size_t queuedCount = 0;  // the items' counts: what maxQueuedMessages bounds
  // Our answers to the client, encoded back to back in the order they were made. The
  // writer sends them before any delivery, so none waits behind a delivery that flow
  // control holds (MQTT 5.0 4.9, 3.1.1 3.12.4); they have bounds of their own.
  std::string control;
  size_t controlCount = 0;
  // A written batch's buffer, handed back by the writer for the next run to fill, so
  // runs and batches trade two buffers instead of allocating and copying again.
  std::string spareRun;
  std::map<uint16_t, Inflight> inflight;
  uint16_t nextPacketId = 1;
  uint16_t inflightLimit = 64;
  uint32_t peerMaxPacket = 0;  // 0: no limit announced
  Version version = Version::V5;
  std::unordered_set<uint16_t> awaitingRel;  // inbound QoS 2 ids before PUBREL
  std::map<std::string, SubRecord, std::less<>> subs;
  // Set by endSession (treeMu_ held too): the tree keeps no subscription of an ended
  // session, whose memory goes with its last connection.
  bool ended = false;

  // Guarded by the server's sessionsMu_.
  ClientInfo info;
  uint32_t expiry = 0;  // seconds after disconnect
  bool connected = false;
  int64_t disconnectedAt = 0;
  std::optional<Will> will;
  int64_t willDue = 0;  // a delayed will is pending when non-zero
};

// An in-process subscription.
class InlineSub final : public Target, public std::enable_shared_from_this<InlineSub> {
 public:
  InlineSub() : Target(kTargetInline) {}
  std::string filter;
  int64_t id = 0;
  InlineHandler handler;
  InlineSubscribeOptions opts;
  std::atomic<bool> active{true};
};

class Server::Impl {
 public:
  explicit Impl(Options o);
  ~Impl();

  Err AddHook(std::shared_ptr<Hook> h);
  Err AddListener(std::string id, std::string address);
  std::string ListenerAddr(std::string_view id) const;
  Err Serve();
  Err Close();
  Err Publish(std::string_view topic, std::string_view payload, bool retain, uint8_t qos);
  Err Subscribe(std::string_view filter, int64_t id, InlineHandler h, InlineSubscribeOptions o);
  Err Unsubscribe(std::string_view filter, int64_t id);
  Health GetHealth() const;
  void Housekeep();

  // --- used by connections (engine-internal) ---
  int64_t Now() const;  // steady nanoseconds
  bool Authenticate(const ClientInfo& c, const Connect& pk);
  bool Allowed(const ClientInfo& c, std::string_view topic, Access a);
  // Stores or clears the retained message (when m->retain) and fans it out.
  void Dispatch(const MsgPtr& m);
  void Deliver(const MsgPtr& m);
  // Delivers retained messages matching filter to a session or handler.
  void SendRetained(Session& s, std::string_view filter, const SubRecord& rec);

  struct AttachResult {
    std::shared_ptr<Session> session;
    bool present = false;
    ReasonCode refuse = ReasonCode::Success;
  };
  // Binds a CONNECT to its session (new, resumed or taken over) and queues the
  // CONNACK that makeConnack encodes, ahead of anything the session had queued.
  AttachResult Attach(const std::shared_ptr<Connection>& c, const Connect& pk, ClientInfo info,
                      uint32_t expiry, const std::function<std::string(bool present)>& makeConnack);
  // A connection ended; graceful is a DISCONNECT without will.
  void Detach(Connection* c, const std::shared_ptr<Session>& s, bool graceful,
              std::optional<uint32_t> newExpiry);
  // Adds or removes a client subscription (tree and session record); false from
  // Subscribe when the client's quota is full or the session has ended (a connection
  // taken over by a clean start may still be reading its last packets).
  bool SubscribeSession(Session& s, const std::string& filter, const SubRecord& rec, bool* existed);
  bool UnsubscribeSession(Session& s, std::string_view filter);
  void PublishWill(const Will& w, const ClientInfo& info, uint64_t origin);

  void Register(const std::shared_ptr<Connection>& c);
  void Unregister(Connection* c);

  Options opt;
  core::Logger log;
  const core::Clock& clock;
  DecodeLimits lim;
  asio::io_context ioc;

  // Counters behind Health.
  std::atomic<int64_t> clients{0}, connections{0};
  std::atomic<uint64_t> msgIn{0}, msgOut{0}, dropped{0}, bytesIn{0}, bytesOut{0}, refused{0};

 private:
  struct Listener {
    std::string id;
    std::string addr;
    tcp::acceptor acc;
    explicit Listener(asio::io_context& io) : acc(io) {}
  };
  void accept(Listener& l);
  void scheduleHousekeeping();
  void endSession(const std::shared_ptr<Session>& s);
  void deliverInline(InlineSub& sub, const Msg& m, uint8_t qos, bool retain);

  std::vector<std::shared_ptr<Hook>> hooks_;
  mutable std::mutex listenersMu_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::thread> threads_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::steady_timer housekeepTimer_;
  std::atomic<bool> serving_{false}, closed_{false};

  std::mutex connsMu_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns_;

  std::mutex sessionsMu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  uint64_t nextSerial_ = 1;

  mutable std::shared_mutex treeMu_;
  SubscriptionTree tree_;

  std::mutex inlineMu_;
  std::map<std::pair<std::string, int64_t>, std::shared_ptr<InlineSub>, std::less<>> inline_;

  mutable std::shared_mutex retainedMu_;
  RetainedTree<Msg> retained_;
  size_t retainedBytes_ = 0;
  std::multimap<int64_t, std::string> retainedExpiry_;  // expiresAt -> topic
  std::atomic<int64_t> retainedFullLogged_{0};
};

// Enqueues a delivery to a session; returns the connection to wake (when its writer
// was idle) and sets overflow when a QoS 1/2 item found the queue full while connected.
std::shared_ptr<Connection> Enqueue(Server::Impl& srv, Session& s, OutItem item, bool* overflow);
// Appends our answer p to the session's control packets, unless owner is no longer the
// session's connection (an answer of a connection that was just taken over). Returns
// the connection to wake, as Enqueue; sets overflow when the client has left more
// answers unread than the queue's bounds allow.
std::shared_ptr<Connection> EnqueueControl(Server::Impl& srv, Session& s, const Packet& p,
                                           bool* overflow, const Connection* owner);
// Enqueues a plain QoS 0 delivery (no subscription ids, no expiry) of m, with the
// retain flag or without; past the queue's bounds it is dropped. Returns the
// connection to wake, as Enqueue.
std::shared_ptr<Connection> EnqueueQos0(Server::Impl& srv, Session& s, const Msg& m, bool retain);

// While one is alive on a thread, the writers that deliveries on that thread wake are
// woken when the last one ends instead of at once: a read of many PUBLISHes then wakes
// each subscriber once, and its writer finds the whole read's messages queued. Plain
// QoS 0 deliveries are meanwhile gathered on the thread, each subscriber's in one
// buffer, and queued when the last one ends, or before anything else is queued from
// that thread: a session's lock is then taken twice per read instead of per message.
class HoldWakes {
 public:
  HoldWakes();
  ~HoldWakes();
  HoldWakes(const HoldWakes&) = delete;
  HoldWakes& operator=(const HoldWakes&) = delete;
};

// One client connection: a strand, a framer, and the session it is bound to once
// CONNECT succeeded. Lives as long as its pending Asio operations hold it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, tcp::socket sock, std::string listener);
  ~Connection();

  void Start();
  // Posts the writer onto the strand (callers set Session::writeScheduled first).
  void Kick();
  // Sends DISCONNECT with rc (MQTT 5) and closes; from any thread. The DISCONNECT
  // waits for a write in flight.
  void CloseWith(ReasonCode rc, std::string why);
  // Closes at once without a last word, also with a write in flight (a peer that
  // stopped reading); from any thread.
  void Abort(std::string why);

  // Read by housekeeping from other threads.
  std::atomic<int64_t> acceptedAt{0}, lastRead{0}, writeStart{0};
  std::atomic<uint32_t> keepAliveMs{0};
  std::atomic<bool> authenticated{false};

 private:
  friend class Server::Impl;
  void doRead();
  void onRead(boost::system::error_code ec, size_t n);
  // Frames and handles n bytes just read; false when the connection is closing.
  bool consume(size_t n);
  Err handleFrame(const Frame& f);
  Err handleConnect(Connect&& c);
  Err handlePublish(Publish&& p);
  Err handleAck(const Ack& a);
  Err handleSubscribe(const Subscribe& s);
  Err handleUnsubscribe(const Unsubscribe& u);
  Err handleDisconnect(const Disconnect& d);
  void doWrite();
  void onWrite(boost::system::error_code ec, size_t n);
  // Encodes one delivery into out_ and appends its segment; false when dropped.
  bool encodeDelivery(const Msg& m, uint8_t qos, bool retain, bool dup, uint16_t pid,
                      const std::vector<uint32_t>& subIds, uint32_t subId);
  void sendControl(const Packet& p);
  void closeNow(ReasonCode rc, std::string_view why);
  void writeFinal();
  void shutdown();
  void finish();
  void detach();
  void resumeWriter();
  bool connackable(ReasonCode rc) const;

  Server::Impl& srv_;
  tcp::socket sock_;
  asio::any_io_executor strand_;  // the socket's executor: a strand chosen at accept
  std::string listener_;
  std::string remote_;
  Framer framer_;
  std::shared_ptr<Session> session_;
  ClientInfo info_;
  Version version_ = Version::V5;
  bool connected_ = false;  // CONNECT accepted
  bool closing_ = false;
  bool finished_ = false;
  bool writing_ = false;   // an async_write is in flight
  bool graceful_ = false;  // DISCONNECT without will received
  bool detached_ = false;
  bool knownVersion_ = false;  // version_ read from the CONNECT
  std::optional<uint32_t> disconnectExpiry_;
  uint32_t sessionExpiryAtConnect_ = 0;
  std::string final_;                 // DISCONNECT to send before closing
  std::vector<std::string> aliases_;  // inbound topic aliases (MQTT 5.0 3.3.2.3.4)

  // Write batch, every packet of it in one buffer; valid while writing_.
  std::string out_;
  size_t batchMsgs_ = 0;
  int syncWrites_ = 0;  // batches sent at once since the last asynchronous write
};

}  // namespace kel::platform::mqtt
