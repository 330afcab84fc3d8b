// The Modbus TCP/TLS server: configuration, listener, client connections and the
// request loop.
#include "internal/platform/modbus/server.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/netlink.hpp"
#include "internal/platform/modbus/serve.hpp"
#include "internal/platform/modbus/transport.hpp"

namespace kel::platform::modbus {

using namespace std::chrono_literals;

namespace {
constexpr auto kDefaultIdle = 120s;
constexpr unsigned kDefaultMaxClients = 10;
constexpr auto kTLSHandshakeLimit = 30s;
}  // namespace

// One accepted connection. The link is owned by the client's thread; Stop reaches it
// only through Interrupt, under the server lock, while the entry is listed.
struct ModbusServer::Client {
  Link* link = nullptr;
};

ModbusServer::~ModbusServer() { Stop(); }

Result<std::unique_ptr<ModbusServer>> ModbusServer::New(ServerConfiguration conf,
                                                        std::shared_ptr<RequestHandler> handler) {
  std::unique_ptr<ModbusServer> s(new ModbusServer());
  const std::string configured = conf.URL;
  std::string scheme;
  bool hasScheme = false;
  if (auto sep = conf.URL.find("://"); sep != std::string::npos) {
    scheme = conf.URL.substr(0, sep);
    conf.URL = conf.URL.substr(sep + 3);
    hasScheme = true;
  }
  s->log_ = Logger(fmt::format("modbus-server({})", conf.URL), conf.Logger);
  if (conf.URL.empty()) {
    s->log_.Errorf("missing host part in URL '{}'", configured);
    return ErrConfigurationError();
  }
  if (!hasScheme || (scheme != "tcp" && scheme != "tcp+tls")) return ErrConfigurationError();
  if (conf.Timeout <= core::Duration::zero()) conf.Timeout = kDefaultIdle;
  if (conf.MaxClients == 0) conf.MaxClients = kDefaultMaxClients;
  if (scheme == "tcp+tls") {
    if (conf.TLSServerCert.Empty()) {
      s->log_.Error("missing server certificate");
      return ErrConfigurationError();
    }
    if (conf.TLSClientCAs.empty()) {
      s->log_.Error("missing CA/client certificates");
      return ErrConfigurationError();
    }
    auto ctx = NewTLSServerContext(conf.TLSServerCert, conf.TLSClientCAs);
    if (!ctx) {
      s->log_.Errorf("{}", ctx.err().Text());
      return ErrConfigurationError();
    }
    s->tlsCtx_ = std::move(*ctx);
    s->tls_ = true;
  }
  if (!handler) return ErrConfigurationError();
  s->handler_ = std::move(handler);
  s->conf_ = std::move(conf);
  return s;
}

Err ModbusServer::Start() {
  std::lock_guard lk(mu_);
  if (started_) return {};
  auto l = Listener::Listen(conf_.URL);
  if (!l) return l.err();
  listener_ = std::move(*l);
  started_ = true;
  acceptThread_ = std::thread([this, raw = listener_.get()] { acceptLoop(raw); });
  return {};
}

Err ModbusServer::Stop() {
  std::unique_lock lk(mu_);
  if (!started_) return {};
  started_ = false;
  listener_->Close();
  for (auto& c : clients_) c->link->Interrupt();
  std::thread accept = std::move(acceptThread_);
  lk.unlock();
  if (accept.joinable()) accept.join();
  lk.lock();
  // The client threads notice their interrupted links and end by themselves.
  cv_.wait(lk, [this] { return running_ == 0; });
  listener_.reset();
  return {};
}

std::string ModbusServer::Addr() const {
  std::lock_guard lk(mu_);
  return started_ && listener_ ? listener_->Addr() : std::string();
}

void ModbusServer::acceptLoop(Listener* listener) {
  for (;;) {
    auto link = listener->Accept();
    if (!link) {
      if (Is(link.err(), ErrListenerClosed())) return;
      log_.Warningf("failed to accept client connection: {}", link.err().Text());
      // Out of descriptors and the like: do not spin.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    std::unique_lock lk(mu_);
    if (!started_ || clients_.size() >= conf_.MaxClients) {
      lk.unlock();
      log_.Warningf("max. number of concurrent connections reached, rejecting {}",
                    (*link)->RemoteAddr());
      (*link)->Close();
      continue;
    }
    auto c = std::make_shared<Client>();
    c->link = link->get();
    clients_.push_back(c);
    ++running_;
    // The thread owns the link from here on; it unlists the link before destroying it.
    auto task = [this, c, l = std::move(*link)]() mutable {
      const std::string addr = l->RemoteAddr();
      std::string role;
      bool ok = true;
      if (tls_) {
        auto hs = ServerTLSHandshake(*l, tlsCtx_, kTLSHandshakeLimit, log_);
        if (!hs) {
          log_.Warningf("TLS handshake with {} failed: {}", addr, hs.err().Text());
          ok = false;
        } else {
          role = std::move(*hs);
        }
      }
      if (ok) requestLoop(std::move(l), addr, role, c);
      std::lock_guard lk2(mu_);
      unlistLocked(c);
      if (l) l->Close();
      l.reset();
      --running_;
      cv_.notify_all();
    };
    try {
      std::thread(std::move(task)).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: drop this client rather than the server.
      log_.Warningf("failed to start client task: {}", e.what());
      unlistLocked(c);  // still under the lock
      --running_;
      cv_.notify_all();
    }
  }
}

void ModbusServer::unlistLocked(const std::shared_ptr<Client>& c) {
  auto it = std::find(clients_.begin(), clients_.end(), c);
  if (it != clients_.end()) {
    *it = clients_.back();
    clients_.pop_back();
  }
}

void ModbusServer::requestLoop(std::unique_ptr<Link> link, const std::string& addr,
                               const std::string& role, const std::shared_ptr<Client>& c) {
  auto t = NewTCPTransport(std::move(link), conf_.Timeout, conf_.Logger);
  const ClientInfo info{addr, role};
  for (;;) {
    auto req = t->ReadRequest();
    if (!req) break;  // idle, closed, interrupted or out of step: end silently
    auto res = ServeRequest(*req, *handler_, info, log_);
    if (!res) {
      log_.Warningf("protocol error, closing link (client address: '{}')", addr);
      break;
    }
    if (Err e = t->WriteResponse(*res)) log_.Warningf("failed to write response: {}", e.Text());
  }
  // Unlist the link before it is destroyed with the transport.
  std::lock_guard lk(mu_);
  unlistLocked(c);
  t->Close();
}

}  // namespace kel::platform::modbus
