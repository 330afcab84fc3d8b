// The engine's life cycle: hooks, listeners, threads, housekeeping, health and the
// in-process client.
#include <boost/asio/post.hpp>

#include <future>

#include "internal/core/random.hpp"
#include "internal/core/supervise.hpp"
#include "internal/platform/mqtt/engine.hpp"
#include "internal/platform/mqtt/topic.hpp"

namespace kel::platform::mqtt {

// A hook that provides a point without overriding its method refuses there, though another hook
// may still allow the request.
bool Hook::OnConnectAuthenticate(const ClientInfo&, const Connect&) { return false; }
bool Hook::OnACLCheck(const ClientInfo&, std::string_view, Access) { return false; }

namespace {

// Splits "host:port" or "[v6]:port".
bool splitHostPort(std::string_view a, std::string& host, std::string& port) {
  // In "[::1]:1883" the closing bracket is at index 4, so the host is characters 1 to 3, "::1",
  // and the port starts at index 6. "[::1]" alone is refused, because a colon must follow the
  // bracket.
  if (!a.empty() && a[0] == '[') {
    size_t e = a.find(']');
    if (e == std::string_view::npos || e + 1 >= a.size() || a[e + 1] != ':') return false;
    host = a.substr(1, e - 1);
    port = a.substr(e + 2);
    return true;
  }
  // The last colon splits, and neither side is checked for being empty: ":1883" gives an empty
  // host, which the passive resolve in AddListener turns into the wildcard address.
  size_t c = a.rfind(':');
  if (c == std::string_view::npos) return false;
  host = a.substr(0, c);
  port = a.substr(c + 1);
  return true;
}

// Puts an IPv6 address in brackets, so that splitHostPort can take the result apart again.
std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

// The initialisers read opt and not o, because o has been moved from by then.
Server::Impl::Impl(Options o)
    : opt(std::move(o)),
      log(opt.log.With({{"module", "mqtt"}})),
      clock(opt.clock ? *opt.clock : core::RealClock()),
      housekeepTimer_(ioc) {
  lim.maxTopicLength = opt.maxTopicLength;
  lim.maxTopicLevels = opt.maxTopicLevels;
  lim.maxUserProperties = opt.maxUserProperties;
  lim.maxTopicsPerPacket = opt.maxTopicsPerPacket;
  // With no thread nothing would run the io_context, and Close would wait for ever on the work it
  // posts there.
  if (opt.threads < 1) opt.threads = 1;
  if (opt.maxInflightOut == 0) opt.maxInflightOut = 1;
  // MQTT 5 does not allow a Receive Maximum of 0.
  if (opt.receiveMaximum == 0) opt.receiveMaximum = 1;
}

Server::Impl::~Impl() { Close(); }

// Steady time in nanoseconds. Housekeep subtracts connection and session time stamps from it and
// compares it with expiry times, so all of those must use this clock and this unit.
int64_t Server::Impl::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Steady().time_since_epoch())
      .count();
}

// hooks_ has no lock, while Authenticate and Allowed walk it for clients; hence hooks must be in
// place before Serve.
Err Server::Impl::AddHook(std::shared_ptr<Hook> h) {
  if (!h) return Err::New("mqtt: nil hook");
  for (const auto& x : hooks_)
    if (x->ID() == h->ID()) return Err::Newf("mqtt: hook {} already added", h->ID());
  hooks_.push_back(std::move(h));
  return {};
}

// The first hook that admits the client ends the search; a refusal only passes the question to the
// next hook. With no hooks the loop does nothing and the client is refused.
bool Server::Impl::Authenticate(const ClientInfo& c, const Connect& pk) {
  for (const auto& h : hooks_)
    if (h->Provides(HookPoint::ConnectAuthenticate) && h->OnConnectAuthenticate(c, pk)) return true;
  return false;
}

bool Server::Impl::Allowed(const ClientInfo& c, std::string_view topic, Access a) {
  for (const auto& h : hooks_)
    if (h->Provides(HookPoint::ACLCheck) && h->OnACLCheck(c, topic, a)) return true;
  return false;
}

// Binds at once, so address errors reach the caller and ListenerAddr answers before Serve. On an
// early return the unique_ptr destroys the half-made listener together with its socket.
Err Server::Impl::AddListener(std::string id, std::string address) {
  if (closed_) return Err::New("mqtt: server closed");
  std::string host, port;
  if (!splitHostPort(address, host, port))
    return Err::Newf("mqtt: listen address {} is not host:port", address);
  {
    // The lock covers only the search, since the resolve below may block on a name lookup.
    std::lock_guard lk(listenersMu_);
    for (const auto& l : listeners_)
      if (l->id == id) return Err::Newf("mqtt: listener {} already added", id);
  }
  auto l = std::make_unique<Listener>(ioc);
  l->id = std::move(id);
  boost::system::error_code ec;
  tcp::resolver res(ioc);
  auto eps = res.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || eps.empty())
    return Err::Newf("mqtt: resolve {}: {}", address, ec ? ec.message() : "no address");
  // Only the first address is bound, so a name with both an IPv4 and an IPv6 address listens on
  // one of them.
  tcp::endpoint ep = eps.begin()->endpoint();
  l->acc.open(ep.protocol(), ec);
  // Each step runs only while ec is clear, so the test at the end reports the first failure.
  if (!ec) l->acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) l->acc.bind(ep, ec);
  if (!ec) l->acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err::Newf("mqtt: listen on {}: {}", address, ec.message());
  // The socket is asked for its address because with port 0 the system has only now chosen the
  // port.
  l->addr = formatEndpoint(l->acc.local_endpoint(ec));
  log.Debug("mqtt listener bound", {{"listener", l->id}, {"addr", l->addr}});
  // raw stays valid after the move: listeners_ holds pointers, and a growing vector moves those,
  // not the Listener.
  Listener* raw = l.get();
  {
    std::lock_guard lk(listenersMu_);
    listeners_.push_back(std::move(l));
  }
  if (serving_) asio::post(ioc, [this, raw] { accept(*raw); });
  return {};
}

std::string Server::Impl::ListenerAddr(std::string_view id) const {
  std::lock_guard lk(listenersMu_);
  for (const auto& l : listeners_)
    if (l->id == id) return l->addr;
  return {};
}

void Server::Impl::accept(Listener& l) {
  // Each socket gets a strand of its own, so handlers run through it never overlap for one
  // connection although several threads run the io_context.
  l.acc.async_accept(
      asio::make_strand(ioc), [this, &l](boost::system::error_code ec, tcp::socket sock) {
        if (ec) {
          // Closing the acceptor completes the pending accept with operation_aborted; returning
          // here ends the accept chain.
          if (ec == asio::error::operation_aborted || closed_) return;
          log.Warn("mqtt accept failed", {{"listener", l.id}, {"error", ec.message()}});
        } else if (static_cast<size_t>(connections.load()) >= opt.maxConnections) {
          // At the limit the peer sees its socket close without a CONNACK. With maxConnections
          // 1000, this meets the peer that arrives while 1000 are open.
          refused++;
          boost::system::error_code ignore;
          sock.close(ignore);
        } else {
          std::make_shared<Connection>(*this, std::move(sock), l.id)->Start();
        }
        // One accept is pending per listener, and the next starts only from here, so each path
        // that should go on accepting must reach this line.
        if (!closed_) accept(l);
      });
}

Err Server::Impl::Serve() {
  if (closed_) return Err::New("mqtt: server closed");
  // The exchange lets one caller through even when two threads call Serve together.
  if (serving_.exchange(true)) return Err::New("mqtt: already serving");
  // The guard must exist before the threads start, or run() could return for lack of work and end
  // them.
  work_.emplace(asio::make_work_guard(ioc));
  {
    std::lock_guard lk(listenersMu_);
    for (auto& l : listeners_) asio::post(ioc, [this, raw = l.get()] { accept(*raw); });
  }
  scheduleHousekeeping();
  for (int i = 0; i < opt.threads; i++) {
    threads_.emplace_back([this] {
      // run() may be called again after an exception without a restart. A normal return means the
      // io_context was stopped, and the thread ends.
      for (;;) {
        // A fault escaping a handler is recorded and the thread goes on serving.
        bool faulted = core::Recover(log, "mqtt io", [this] { ioc.run(); });
        if (!faulted) return;
      }
    });
  }
  return {};
}

// The timer is armed again only after Housekeep returns, so timed runs do not overlap and a slow
// one delays the next.
void Server::Impl::scheduleHousekeeping() {
  housekeepTimer_.expires_after(opt.housekeepingInterval);
  housekeepTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec || closed_) return;
    Housekeep();
    scheduleHousekeeping();
  });
}

// The first caller does the work; a later call returns at once, even while the first is still
// busy. Setting closed_ first also keeps accept and the housekeeping timer from starting again.
Err Server::Impl::Close() {
  if (closed_.exchange(true)) return {};
  auto closeListeners = [this] {
    std::lock_guard lk(listenersMu_);
    boost::system::error_code ignore;
    for (auto& l : listeners_) l->acc.close(ignore);
    housekeepTimer_.cancel();
  };
  if (serving_) {
    // The posted lambda uses done and closeListeners by reference, so this function has to wait
    // for it. Before Serve no thread would run it, hence the direct call in the other branch.
    std::promise<void> done;
    asio::post(ioc, [&] {
      closeListeners();
      done.set_value();
    });
    done.get_future().wait();
  } else {
    closeListeners();
  }
  // The connections are collected under the lock and closed after it is released, because
  // Unregister takes the same mutex.
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lk(connsMu_);
    for (auto& [p, w] : conns_)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->CloseWith(ReasonCode::ServerShuttingDown, "server closing");
  // Drops the strong references, so that this list does not keep closed connections alive during
  // the wait below.
  open.clear();
  if (serving_) {
    // Let the DISCONNECTs go out; bounded so a stuck peer cannot hold up shut-down.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (connections.load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    work_.reset();
    // stop() makes run() return even with handlers still pending; the joins after it mean no
    // engine thread touches the sessions below.
    ioc.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Break the session -> connection links so everything is freed with the io_context.
  std::lock_guard lk(sessionsMu_);
  for (auto& [id, s] : sessions_) {
    std::lock_guard sl(s->mu);
    s->conn.reset();
    s->queue.clear();
    s->queuedBytes = 0;
    s->queuedCount = 0;
    s->control.clear();
    s->controlCount = 0;
  }
  return {};
}

// The registry holds weak pointers and so never keeps a connection alive; the raw address is only
// the key, with which Unregister works even when the weak pointer can no longer be locked.
void Server::Impl::Register(const std::shared_ptr<Connection>& c) {
  std::lock_guard lk(connsMu_);
  conns_.emplace(c.get(), c);
}

void Server::Impl::Unregister(Connection* c) {
  std::lock_guard lk(connsMu_);
  conns_.erase(c);
}

// The figures are read one after another under separate locks or as single atomics, so they are
// not a snapshot of one moment.
Health Server::Impl::GetHealth() const {
  Health h;
  h.running = serving_ && !closed_;
  h.clients = clients.load();
  h.connections = connections.load();
  {
    std::lock_guard lk(const_cast<std::mutex&>(sessionsMu_));
    h.sessions = static_cast<int64_t>(sessions_.size());
  }
  {
    std::shared_lock lk(treeMu_);
    h.subscriptions = static_cast<int64_t>(tree_.Count());
  }
  {
    std::shared_lock lk(retainedMu_);
    h.retained = static_cast<int64_t>(retained_.Count());
  }
  h.messagesIn = msgIn.load();
  h.messagesOut = msgOut.load();
  h.messagesDropped = dropped.load();
  h.bytesIn = bytesIn.load();
  h.bytesOut = bytesOut.load();
  h.connectsRefused = refused.load();
  return h;
}

void Server::Impl::Housekeep() {
  int64_t now = Now();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lk(connsMu_);
    for (auto& [p, w] : conns_)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  // The division drops fractions: 10000.9 ms counts as 10000 and does not yet exceed a limit of
  // 10000.
  auto ms = [](int64_t ns) { return ns / 1000000; };
  for (auto& c : open) {
    if (!c->authenticated && ms(now - c->acceptedAt) > opt.connectTimeout.count()) {
      c->CloseWith(ReasonCode::MaximumConnectTime, "no CONNECT in time");
      continue;
    }
    // MQTT 5.0 3.1.2.10: one and a half times the keep-alive without a packet.
    uint32_t ka = c->keepAliveMs;
    // A keep-alive of 60000 ms gives a limit of 90000, passed from 90001 ms on. Zero means the
    // client asked for no check.
    if (ka && ms(now - c->lastRead) > static_cast<int64_t>(ka) * 3 / 2) {
      c->CloseWith(ReasonCode::KeepAliveTimeout, "keep-alive expired");
      continue;
    }
    // Read once into a local, so the test for zero and the subtraction use the same value. A peer
    // that takes no data could not receive a DISCONNECT either, hence Abort.
    int64_t ws = c->writeStart;
    if (ws && ms(now - ws) > opt.writeTimeout.count()) c->Abort("write timed out");
  }
  // Holds what PublishWill needs apart from the session, which may be erased before the will goes
  // out.
  struct DueWill {
    Will will;
    ClientInfo info;
    uint64_t serial;
  };
  std::vector<DueWill> wills;
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::lock_guard lk(sessionsMu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& s = *it->second;
      if (s.connected) {
        ++it;
        continue;
      }
      // The cast comes before the multiplication, as 30 s is already 30000000000 ns and too large
      // for 32 bits. An expiry of 0 is due at once.
      bool expired = now - s.disconnectedAt >= static_cast<int64_t>(s.expiry) * 1000000000;
      // MQTT 5.0 3.1.3.2.2: the will goes out when its delay ends or the session does.
      if (s.will && s.willDue && (now >= s.willDue || expired)) {
        wills.push_back({std::move(*s.will), s.info, s.serial});
        // Clearing the will and its due time makes sure that the next run does not send it again.
        s.will.reset();
        s.willDue = 0;
      }
      if (expired) {
        ended.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Ending sessions and publishing wills wait until sessionsMu_ is released.
  for (auto& s : ended) endSession(s);
  for (auto& w : wills) PublishWill(w.will, w.info, w.serial);
  std::unique_lock lk(retainedMu_);
  // The entries are ordered by expiry time, so the loop can stop at the first one still ahead.
  while (!retainedExpiry_.empty() && retainedExpiry_.begin()->first <= now) {
    auto it = retainedExpiry_.begin();
    // The entry is stale when the topic got a newer message since.
    std::shared_ptr<const Msg> gone = retained_.Erase(it->second);
    // If a message due at 10 s was replaced by one due at 60 s, the entry for 10 s finds the newer
    // message and puts it back. The byte count falls only when a message really goes.
    if (gone && gone->expiresAt != it->first) {
      retained_.Set(it->second, gone);
    } else if (gone) {
      retainedBytes_ -= gone->Cost();
    }
    retainedExpiry_.erase(it);
  }
}

Err Server::Impl::Publish(std::string_view topic, std::string_view payload, bool retain,
                          uint8_t qos) {
  if (closed_) return Err::New("mqtt: server closed");
  if (qos > 2) return Err::Newf("mqtt: QoS {} does not exist", qos);
  if (Err e = CheckTopicName(topic, opt.maxTopicLength, opt.maxTopicLevels)) return e;
  auto m = std::make_shared<Msg>();
  m->topic.assign(topic);
  // Topic and payload are copied because the views belong to the caller, while the shared message
  // may outlive this call.
  m->payload.assign(payload);
  m->qos = qos;
  m->retain = retain;
  msgIn.fetch_add(1, std::memory_order_relaxed);
  Dispatch(m);
  return {};
}

Err Server::Impl::Subscribe(std::string_view filter, int64_t id, InlineHandler h,
                            InlineSubscribeOptions o) {
  if (closed_) return Err::New("mqtt: server closed");
  if (!h) return Err::New("mqtt: nil handler");
  if (IsSharedFilter(filter))
    return ProtoErr(ReasonCode::SharedSubscriptionsNotSupported, "shared subscriptions");
  if (Err e = CheckTopicFilter(filter, opt.maxTopicLength, opt.maxTopicLevels)) return e;
  auto sub = std::make_shared<InlineSub>();
  sub->filter.assign(filter);
  sub->id = id;
  sub->handler = std::move(h);
  sub->opts = o;
  if (sub->opts.qos > 2) sub->opts.qos = 2;
  {
    // inlineMu_ is taken before treeMu_, here and in Unsubscribe; the opposite order in one place
    // could deadlock.
    std::lock_guard lk(inlineMu_);
    auto key = std::make_pair(sub->filter, id);
    std::unique_lock tl(treeMu_);
    auto it = inline_.find(key);
    if (it != inline_.end()) {
      it->second->active = false;
      // The tree holds a raw pointer to the subscription and inline_ owns it, so the tree entry
      // must go first.
      tree_.Remove(sub->filter, it->second.get());
      inline_.erase(it);
    }
    Subscription s;
    s.target = sub.get();
    s.opts.qos = sub->opts.qos;
    tree_.Insert(sub->filter, s);
    inline_.emplace(std::move(key), sub);
  }
  if (o.sendRetained) {
    // Matches are collected under the lock and delivered after it, since a handler may itself
    // publish a retained message.
    std::vector<MsgPtr> found;
    {
      std::shared_lock lk(retainedMu_);
      retained_.Match(sub->filter, [&](const MsgPtr& m) { found.push_back(m); });
    }
    int64_t now = Now();
    for (const auto& m : found)
      if (!m->expiresAt || m->expiresAt > now)
        deliverInline(*sub, *m, std::min(m->qos, sub->opts.qos), true);
  }
  return {};
}

// Finds the pair by the exact filter text and id; an overlapping filter is a different
// subscription.
Err Server::Impl::Unsubscribe(std::string_view filter, int64_t id) {
  std::lock_guard lk(inlineMu_);
  auto it = inline_.find(std::make_pair(std::string(filter), id));
  if (it == inline_.end())
    return Err::Newf("mqtt: no in-process subscription {} to {}", id, filter);
  it->second->active = false;
  {
    std::unique_lock tl(treeMu_);
    tree_.Remove(filter, it->second.get());
  }
  inline_.erase(it);
  return {};
}

// --- Server: the public face over Impl ---------------------------------------------

Server::Server(Options opt) : impl_(std::make_unique<Impl>(std::move(opt))) {}
// Defaulted here, where Impl is a complete type as unique_ptr needs; destroying Impl closes the
// server.
Server::~Server() = default;
Err Server::AddHook(std::shared_ptr<Hook> h) { return impl_->AddHook(std::move(h)); }
Err Server::AddListener(std::string id, std::string address) {
  return impl_->AddListener(std::move(id), std::move(address));
}
std::string Server::ListenerAddr(std::string_view id) const { return impl_->ListenerAddr(id); }
Err Server::Serve() { return impl_->Serve(); }
Err Server::Close() { return impl_->Close(); }
Err Server::Publish(std::string_view topic, std::string_view payload, bool retain, uint8_t qos) {
  return impl_->Publish(topic, payload, retain, qos);
}
Err Server::Subscribe(std::string_view filter, int64_t id, InlineHandler handler,
                      InlineSubscribeOptions opts) {
  return impl_->Subscribe(filter, id, std::move(handler), opts);
}
Err Server::Unsubscribe(std::string_view filter, int64_t id) {
  return impl_->Unsubscribe(filter, id);
}
Health Server::GetHealth() const { return impl_->GetHealth(); }
void Server::Housekeep() { impl_->Housekeep(); }

}  // namespace kel::platform::mqtt
