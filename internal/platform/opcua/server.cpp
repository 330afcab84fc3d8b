// The server: its listener, threads, connection and session tables, discovery records.
#include "internal/platform/opcua/server.hpp"

#include <boost/asio/post.hpp>

#include "internal/platform/opcua/srvconn.hpp"
#include "internal/platform/opcua/status.hpp"

namespace kel::platform::opcua {

using namespace std::chrono_literals;
using boost::system::error_code;

// The reason is cut to its first 4,096 bytes, so a 5,000-byte text cannot push the body past that
// bound; the status goes first.
std::string ErrorBody(uint32_t st, std::string_view reason) {
  Writer w;
  w.UInt32(st);
  w.String(reason.substr(0, 4096));
  return std::move(w.Bytes());
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

// Checks the whole configuration before it moves into the Impl; no socket or thread exists yet, so
// a failure leaves nothing to undo.
Result<std::unique_ptr<Server>> Server::New(ServerConfig cfg) {
  auto impl = std::make_unique<Impl>();
  bool secure = false;
  // An endpoint with a null policy counts as None here, as it does in endpoints(), and asks for no
  // certificate.
  for (const ServerEndpoint& e : cfg.Endpoints)
    if (e.SecurityPolicy && !e.SecurityPolicy->None) secure = true;
  if (cfg.Endpoints.empty()) return Err::New("opcua: a server needs an endpoint");
  if (!cfg.Certificate.empty()) {
    auto c = ParseCertificate(cfg.Certificate);
    if (!c) return Err::Wrap(c.err(), "opcua: server certificate");
    impl->own = std::move(*c);
  }
  if (secure && (impl->own.Der.empty() || !cfg.PrivateKey))
    return Err::New("opcua: a secure endpoint needs the server certificate and key");
  impl->appUri = impl->own.ApplicationUri.empty() ? "urn:tolvane:server" : impl->own.ApplicationUri;
  impl->cfg = std::move(cfg);
  // The Impl stays at its heap address when the unique_ptr moves into the Server, so raw remains
  // valid. The lambda reads the namespaces at each call and therefore sees those added later.
  Impl* raw = impl.get();
  impl->ns0 = std::make_shared<srv::Ns0>(
      impl->cfg,
      [raw] {
        std::vector<std::string> out;
        for (const auto& n : raw->namespaces) out.push_back(n->Name());
        return out;
      },
      impl->appUri);
  // Namespace 0 must take the first slot: AddNamespace uses the vector's size as the index, which
  // makes the first added namespace 1.
  impl->namespaces.push_back(impl->ns0);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Takes no lock, so it must not run once request threads read the vector.
uint16_t Server::AddNamespace(std::shared_ptr<Namespace> ns) {
  const auto id = uint16_t(impl_->namespaces.size());
  ns->SetID(id);
  impl_->namespaces.push_back(std::move(ns));
  return id;
}

void Server::AddReference(const NodeId& from, const ReferenceDescription& ref) {
  impl_->ns0->AddReference(from, ref);
}

void Server::SetHandler(uint32_t requestType, ServiceHandler h) {
  impl_->handlers[requestType] = std::move(h);
}

bool Server::HasHandler(uint32_t requestType) const {
  return impl_->handlers.count(requestType) > 0;
}

kel::Err Server::Start(const core::Context&) {
  Impl& s = *impl_;
  // The flag stays set when a later step fails, so a Start that could not listen cannot be
  // repeated on the same object.
  if (s.started.exchange(true)) return Err::New("opcua: server started twice");
  error_code ec;
  auto addr = asio::ip::make_address(s.cfg.Host.empty() ? "127.0.0.1" : s.cfg.Host, ec);
  tcp::endpoint ep;
  // Host was not an address literal: it is resolved as a name and the first result is used.
  if (ec) {
    tcp::resolver res(s.io);
    auto found = res.resolve(s.cfg.Host, std::to_string(s.cfg.Port), ec);
    if (ec || found.empty()) return Err::Newf("listen tcp {}: {}", s.cfg.Host, ec.message());
    ep = *found.begin();
  } else {
    ep = tcp::endpoint(addr, uint16_t(s.cfg.Port));
  }
  s.acceptor.open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first error for the
  // message below.
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    s.acceptor.close(ignored);
    return Err::Newf("listen tcp {}:{}: {}", ep.address().to_string(), ep.port(), ec.message());
  }
  // With port 0 the system picks the port, so the real one is read back before any client can be
  // accepted.
  s.port = s.acceptor.local_endpoint(ec).port();
  // The work guard keeps run() from returning while nothing is pending; Close resets it.
  s.work.emplace(s.io.get_executor());
  s.accept();
  s.sweep();
  asio::post(s.io, [&s] { s.engineTick(); });
  for (int i = 0; i < std::max(1, s.cfg.Threads); ++i) s.threads.emplace_back([&s] { s.io.run(); });
  return {};
}

void Server::Close() {
  Impl& s = *impl_;
  // Makes every later call return at once, including the one from the destructor.
  if (s.closed.exchange(true)) return;
  asio::post(s.io, [&s] {
    error_code ec;
    s.acceptor.close(ec);
    s.sweeper.cancel();
    s.engine.cancel();
  });
  // The connections are collected under the lock but closed after it is released, because forget()
  // takes the same mutex.
  std::vector<std::shared_ptr<srv::Conn>> open;
  {
    std::lock_guard lk(s.mu);
    for (auto& [_, w] : s.conns)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->Close();
  s.work.reset();
  // Give the connections their close, then stop whatever is left.
  for (int i = 0; i < 200 && !s.threads.empty(); ++i) {
    {
      // forget() empties the table as connections end; 200 rounds of 5 ms bound the wait to about
      // a second.
      std::lock_guard lk(s.mu);
      if (s.conns.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  s.io.stop();
  // The threads are joined before the tables are cleared, so no handler can still use them. Close
  // must not run on one of these threads, since a thread cannot join itself.
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  std::lock_guard lk(s.mu);
  s.conns.clear();
  s.sessions.clear();
}

uint16_t Server::Port() const { return impl_->port; }

std::string Server::EndpointUrl() const {
  std::string host = impl_->cfg.Host.empty() ? "127.0.0.1" : impl_->cfg.Host;
  // A colon marks an IPv6 literal: "::1" becomes "[::1]". Before Start has bound, the configured
  // port is shown.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "opc.tcp://" + host + ":" + std::to_string(impl_->port ? impl_->port : impl_->cfg.Port);
}

bool Server::SessionOf(const NodeId& token) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->sessions.find(token);
  return it != impl_->sessions.end() && it->second->Activated;
}

size_t Server::Subscriptions() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& [_, se] : impl_->sessions) n += se->Subs.size();
  return n;
}

// --- Impl -----------------------------------------------------------------------------

void Server::Impl::accept() {
  // Each socket gets a strand of its own, so its handlers never overlap although several threads
  // run io.
  acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket sock) {
    if (ec) {
      // Only an abort or a closed server ends the loop; after other errors the next accept is
      // armed.
      if (ec == asio::error::operation_aborted || closed) return;
      return accept();
    }
    error_code e2;
    const auto remote = sock.remote_endpoint(e2);
    bool refuse = bool(e2);
    if (!refuse && cfg.LoopbackOnly) {
      auto a = remote.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      refuse = !a.is_loopback();
    }
    std::shared_ptr<srv::Conn> c;
    if (!refuse) {
      // Counting and inserting happen under one lock, so the table cannot grow past kMaxChannels.
      // It holds weak references and does not keep a connection alive.
      std::lock_guard lk(mu);
      if (conns.size() >= kMaxChannels) {
        refuse = true;
      } else {
        c = std::make_shared<srv::Conn>(*this, std::move(sock));
        conns[c.get()] = c;
      }
    }
    if (refuse) {
      sock.close(e2);
    } else {
      c->Start();
    }
    accept();
  });
}

void Server::Impl::forget(srv::Conn* c) {
  std::lock_guard lk(mu);
  conns.erase(c);
}

void Server::Impl::dropChannelSessions(uint32_t channelId) {
  // Sessions outlive their channel, so a client may reactivate them on a new one; for a
  // while only, and first to go when the sessions run out.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu);
  for (auto& [_, se] : sessions)
    if (se->ChannelId == channelId && !se->Orphaned) se->Orphaned = now;
}

// Drops the orphaned session with the oldest LastUsed; false when every session still has its
// channel. It takes no lock, so the caller must hold mu.
bool Server::Impl::dropOrphan() {
  auto victim = sessions.end();
  for (auto it = sessions.begin(); it != sessions.end(); ++it)
    if (it->second->Orphaned &&
        (victim == sessions.end() || it->second->LastUsed < victim->second->LastUsed))
      victim = it;
  if (victim == sessions.end()) return false;
  sessions.erase(victim);
  return true;
}

void Server::Impl::sweep() {
  sweeper.expires_after(1s);
  sweeper.async_wait([this](error_code ec) {
    if (ec || closed) return;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu);
      for (auto it = sessions.begin(); it != sessions.end();) {
        const srv::Session& se = *it->second;
        // Either limit ends a session: its own time-out since last use, or OrphanTimeout since its
        // channel closed. The sweep runs once a second, so the end may come about a second late.
        const bool expired = now - se.LastUsed > se.Timeout ||
                             (se.Orphaned && now - *se.Orphaned > cfg.OrphanTimeout);
        it = expired ? sessions.erase(it) : std::next(it);
      }
    }
    sweep();
  });
}

ApplicationDescription Server::Impl::application() const {
  ApplicationDescription a;
  a.ApplicationUri = appUri;
  a.ProductUri = cfg.ProductUri;
  a.ApplicationName = {"en", cfg.ApplicationName};
  a.ApplicationType = 0;
  std::string host = cfg.Host.empty() ? "127.0.0.1" : cfg.Host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  a.DiscoveryUrls = {"opc.tcp://" + host + ":" + std::to_string(port)};
  return a;
}

std::vector<EndpointDescription> Server::Impl::endpoints() const {
  std::vector<EndpointDescription> out;
  const ApplicationDescription app = application();
  for (const ServerEndpoint& e : cfg.Endpoints) {
    const Policy* p = e.SecurityPolicy ? e.SecurityPolicy : &NonePolicy();
    EndpointDescription d;
    d.EndpointUrl = app.DiscoveryUrls.front();
    d.Server = app;
    d.ServerCertificate = own.Der;
    // A None policy forces mode 1 whatever the endpoint's Mode says.
    d.SecurityMode = p->None ? 1 : e.Mode;
    d.SecurityPolicyUri = std::string(p->Uri);
    if (cfg.Anonymous) d.UserIdentityTokens.push_back({"anonymous", 0, "", "", ""});
    // User names are offered only with a certificate, and the token names its own policy, so a
    // password can be encrypted even on a None endpoint.
    if (cfg.ValidateUser && !own.Der.empty())
      d.UserIdentityTokens.push_back(
          {"username", 1, "", "",
           std::string(
               PolicyByUri("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256")->Uri)});
    d.TransportProfileUri = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
    d.SecurityLevel = p->None ? 0 : uint8_t(d.SecurityMode == 3 ? 3 : 1);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace kel::platform::opcua
