// The embedded broker: engine start-up, the sign-in and publish permission hook, and
// the in-process publish and subscribe of the server's own traffic.
#include "internal/broker/broker.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <set>
#include <shared_mutex>

#include "internal/config/config.hpp"
#include "internal/platform/mqtt/server.hpp"

namespace kel::broker {

namespace mqtt = platform::mqtt;

namespace {

// Equal length and bytes. The bytes are compared in constant time wherever the first
// difference lies; a different length fails at once (the length is no secret worth
// the cost of hiding).
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The broker's only hook: admits outside clients with the configured user name and
// password, lets them subscribe to anything and publish only to the allow-listed
// topics. Its fields are fixed at construction, so the engine's connection threads
// read them without a lock.
class authHook final : public mqtt::Hook {
 public:
  authHook(std::string user, std::string pass, std::vector<std::string> publish)
      : user_(std::move(user)), pass_(std::move(pass)), publish_(publish.begin(), publish.end()) {}

  std::string_view ID() const override { return "tolvane-auth"; }
  bool Provides(mqtt::HookPoint p) const override {
    return p == mqtt::HookPoint::ConnectAuthenticate || p == mqtt::HookPoint::ACLCheck;
  }

  bool OnConnectAuthenticate(const mqtt::ClientInfo&, const mqtt::Connect& pk) override {
    std::string_view user = pk.username ? std::string_view(*pk.username) : std::string_view();
    std::string_view pass = pk.password ? std::string_view(*pk.password) : std::string_view();
    // Both comparisons always run, so the answer's timing does not tell which failed.
    const bool userOK = constantTimeEqual(user, user_);
    const bool passOK = constantTimeEqual(pass, pass_);
    return !user_.empty() && !pass_.empty() && userOK && passOK;
  }

  bool OnACLCheck(const mqtt::ClientInfo&, std::string_view topic, mqtt::Access a) override {
    if (a == mqtt::Access::Read) return true;
    // Exact, case-sensitive topics: an entry is never read as a filter.
    return publish_.find(topic) != publish_.end();
  }

 private:
  const std::string user_;
  const std::string pass_;
  const std::set<std::string, std::less<>> publish_;
};

}  // namespace

// Shared with the unsubscribe functions handed out, which may outlive the Broker.
struct Broker::Shared {
  std::unique_ptr<mqtt::Server> srv;  // set for the Broker's whole life
  std::shared_mutex mu;               // over closed
  bool closed = false;
};

Result<std::unique_ptr<Broker>> Start(std::string_view listen, std::string_view user,
                                      std::string_view pass, std::vector<std::string> publish,
                                      core::Logger log, size_t topics) {
  if (!log.Valid()) log = core::DefaultLogger();
  log = log.With({{"module", "mqtt"}});

  std::unique_ptr<Broker> b(new Broker());
  b->log_ = log;
  b->sh_ = std::make_shared<Broker::Shared>();
  mqtt::Options opt;
  opt.log = log;
  // A full store keeps new topics from being retained, so it is sized from the catalog;
  // the bytes a message of a tag costs stay well under 256.
  const size_t retained = topics + topics / 4;
  if (retained > opt.maxRetainedMessages) {
    opt.maxRetainedBytes = std::max(opt.maxRetainedBytes, retained * 256);
    opt.maxRetainedMessages = retained;
  }
  b->sh_->srv = std::make_unique<mqtt::Server>(std::move(opt));
  mqtt::Server& srv = *b->sh_->srv;

  auto hook = std::make_shared<authHook>(std::string(user), std::string(pass), std::move(publish));
  if (Err e = srv.AddHook(std::move(hook))) return Err::Wrap(e, "mqtt auth hook");

  if (!listen.empty()) {
    // The engine resolves and binds the address itself, so the port it reports is the
    // one it holds (no window in which another process could take a port 0 choice).
    if (Err e = srv.AddListener("tcp", std::string(listen)))
      return Err::Wrap(e, "mqtt listen on {}", listen);
    b->listen_ = srv.ListenerAddr("tcp");
    if (b->listen_.empty()) return Err::New("mqtt listener: no bound address");
  }
  if (Err e = srv.Serve()) return Err::Wrap(e, "mqtt serve");
  return b;
}

Result<std::unique_ptr<Broker>> Start(const config::MQTTConfig& cfg,
                                      std::vector<std::string> publish, core::Logger log,
                                      size_t topics) {
  return Start(cfg.TCPListen, cfg.Username, cfg.Password, std::move(publish), std::move(log),
               topics);
}

Broker::~Broker() {
  if (sh_) Close();
}

Err Broker::Publish(std::string_view topic, std::string_view payload, bool retain) {
  return sh_->srv->Publish(topic, payload, retain, 0);
}

Result<Unsubscribe> Broker::Subscribe(std::string_view filter, Handler handler) {
  if (!handler) return Err::New("mqtt: nil handler");
  const int64_t id = subID_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto deliver = [h = std::move(handler), log = log_,
                  f = std::string(filter)](const mqtt::InlineMessage& m) {
    // The handler runs on an engine or publisher thread: a throw must not escape there.
    try {
      h(m.topic, m.payload);
    } catch (const std::exception& e) {
      log.Error("mqtt subscription handler failed", {{"filter", f}, {"err", e.what()}});
    } catch (...) {
      log.Error("mqtt subscription handler failed", {{"filter", f}, {"err", "unknown exception"}});
    }
  };
  if (Err e = sh_->srv->Subscribe(filter, id, std::move(deliver))) return e;
  std::weak_ptr<Shared> weak = sh_;
  return Unsubscribe([weak, f = std::string(filter), id] {
    auto s = weak.lock();
    if (!s) return;
    std::shared_lock lk(s->mu);
    // Unsubscribing twice only meets the engine's "no such subscription".
    if (!s->closed) (void)s->srv->Unsubscribe(f, id);
  });
}

broker::Health Broker::Health() const {
  mqtt::Health h = sh_->srv->GetHealth();
  return broker::Health{h.running, listen_, h.clients};
}

Err Broker::Close() {
  {
    std::unique_lock lk(sh_->mu);
    if (sh_->closed) return {};
    sh_->closed = true;
  }
  return sh_->srv->Close();
}

}  // namespace kel::broker
