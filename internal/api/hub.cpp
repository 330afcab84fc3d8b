// The hub: the upgrade of /ws, the registry of connections and other sockets, and the
// broadcasts. Its lock guards the registry only; nothing is sent, closed or stopped
// while it is held (each and stopOthers work on copies).
#include "internal/api/hub.hpp"

#include <string>

#include "internal/api/api.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/transport/websocket.hpp"
#include "internal/api/transport/wsclient.hpp"
#include "internal/core/supervise.hpp"
#include "internal/live/subscriber.hpp"

namespace kel::api {

bool sameOrigin(const Request& r) {
  if (!r.header.Has("Origin")) return true;
  std::string_view origin = r.header.Get("Origin");
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = origin.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  return !host.empty() && EqualFold(host, r.host);
}

// The clock and log defaults read d_, not deps, which has been moved from by then; d_ must
// therefore stay declared before clock_ and log_.
Hub::Hub(HubDeps deps)
    : d_(std::move(deps)),
      clock_(d_.clock    ? d_.clock
             : d_.server ? &d_.server->clock()
                         : &core::RealClock()),
      log_(d_.log.Valid() ? d_.log
           : d_.server    ? d_.server->log()
                          : core::DefaultLogger()) {}

// closed_ is set first, so that enter() refuses new sessions before the open ones are told to end.
Hub::~Hub() {
  {
    std::lock_guard lk(runMu_);
    closed_ = true;
  }
  Shutdown();
  stopOthers([](const otherConn&) { return true; });
  // Running sessions still use the registry and its locks in their cleanup, so the members may not
  // go until the count is zero.
  std::unique_lock lk(runMu_);
  runCv_.wait(lk, [this] { return running_ == 0; });
}

// Test and count share one lock: a session is either counted before the destructor waits or
// refused. Each true must be paired with one leave().
bool Hub::enter() {
  std::lock_guard lk(runMu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void Hub::leave() {
  std::lock_guard lk(runMu_);
  --running_;
  // Notified with the lock held, so the destructor cannot wake and destroy runCv_ during this
  // call.
  runCv_.notify_all();
}

size_t Hub::Clients() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

// The copied pointers keep a connection object alive even if serve() drops it meanwhile, so fn may
// meet one that has already left; one added after the copy is missed.
void Hub::each(const std::function<void(wsClient&)>& fn) const {
  std::vector<std::shared_ptr<wsClient>> copy;
  {
    std::lock_guard lk(mu_);
    copy.assign(clients_.begin(), clients_.end());
  }
  for (const auto& c : copy) fn(*c);
}

// pred runs under the lock and must not call back into the hub. A stop may still run just after
// its socket was taken out.
void Hub::stopOthers(const std::function<bool(const otherConn&)>& pred) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, o] : others_)
      if (pred(o)) stops.push_back(o.stop);
  }
  for (const auto& stop : stops) stop();
}

std::function<void()> Hub::addOther(std::string session, int64_t userID,
                                    std::function<void()> stop) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = ++nextOther_;
    others_.emplace(id, otherConn{std::move(session), userID, std::move(stop)});
  }
  // Erasing by id makes a second call harmless. The function holds a bare pointer to the hub and
  // must not be called after the hub is gone.
  return [this, id] {
    std::lock_guard lk(mu_);
    others_.erase(id);
  };
}

// --- Broadcasts ------------------------------------------------------------------------

void Hub::PagePublished(std::string_view pageID, int64_t version) {
  auto frame = std::make_shared<const std::string>(
      Reply("page.updated").Str("pageId", pageID).Int("version", version).Encode());
  // Clients are served one after another: with the default 5 s queue wait, three full queues can
  // hold the caller for about 15 s.
  each([&](wsClient& c) { c.enqueue(frame); });
}

void Hub::AlarmsChanged() {
  auto frame = std::make_shared<const std::string>(Reply("alarms").Encode());
  each([&](wsClient& c) { c.enqueueAsync(frame); });
}

void Hub::SettingsChanged() {
  auto frame = std::make_shared<const std::string>(Reply("settings.updated").Encode());
  each([&](wsClient& c) { c.enqueue(frame); });
}

void Hub::Banner(std::string_view level, std::string_view text,
                 const std::vector<int64_t>& tagIDs) {
  Reply r("banner");
  r.Str("level", level).Str("text", text);
  if (!tagIDs.empty()) r.Ints("tagIds", tagIDs);
  auto frame = std::make_shared<const std::string>(r.Encode());
  each([&](wsClient& c) {
    // Without tag ids the banner goes to everyone, and the frame carries no "tagIds".
    if (tagIDs.empty() || c.watches(tagIDs)) c.enqueueAsync(frame);
  });
}

void Hub::AccessChanged() {
  each([](wsClient& c) { c.resubscribe(); });
}

void Hub::CloseSession(std::string_view sessionID, std::string_view reason) {
  stopOthers([&](const otherConn& o) { return o.session == sessionID; });
  each([&](wsClient& c) {
    if (c.session == sessionID) c.close(1008, std::string(reason));
  });
}

void Hub::CloseUser(int64_t userID) {
  stopOthers([&](const otherConn& o) { return o.userID == userID; });
  each([&](wsClient& c) {
    if (c.user.ID == userID) c.close(1008, "account changed");
  });
}

void Hub::CloseUserExcept(int64_t userID, std::string_view keepSessionID) {
  stopOthers([&](const otherConn& o) { return o.userID == userID && o.session != keepSessionID; });
  each([&](wsClient& c) {
    if (c.user.ID == userID && c.session != keepSessionID) c.close(1008, "signed out");
  });
}

void Hub::RecheckUser(int64_t userID) {
  // The registry holds nothing but a stop for these sockets, so they cannot be asked to check
  // again as clients are.
  stopOthers([&](const otherConn& o) { return o.userID == userID; });
  each([&](wsClient& c) {
    if (c.user.ID == userID) c.recheckNow();
  });
}

void Hub::RecheckAll(bool alsoOthers) {
  if (alsoOthers) stopOthers([](const otherConn&) { return true; });
  each([](wsClient& c) { c.recheckNow(); });
}

// Reaches /ws clients only; the destructor stops the other sockets itself.
void Hub::Shutdown() {
  each([](wsClient& c) { c.close(1012, "server restarting"); });
}

// --- /ws -------------------------------------------------------------------------------

Handler Hub::wsv1() {
  return [this](Response& w, Request& r) {
    // Both refusals come before the upgrade, while an ordinary HTTP answer can still be written.
    if (!d_.cache) {
      writeError(w, "SERVICE_STARTING", "Live values are not available yet");
      return;
    }
    if (!sameOrigin(r)) {
      writeError(w, "FORBIDDEN", "The request's origin does not match its host");
      return;
    }
    WebSocketOptions opts;
    opts.readLimit = d_.opts.maxMessage;
    kel::Err err =
        w.AcceptWebSocket(r, opts,
                          [this, base = r.ctx, u = currentUser(r), s = currentSession(r),
                           remote = viaRelay(r)](WebSocket& ws) { serve(ws, base, u, s, remote); });
    if (err) {
      w.Header().Set("Upgrade", "websocket");
      writeError(w, "UPGRADE_REQUIRED", "This address takes WebSocket connections only");
    }
  };
}

void Hub::serve(WebSocket& ws, const core::Context& base, const User& u, const Session& s,
                bool remote) {
  // Nothing is registered yet, so a refused session has nothing to undo.
  if (!enter()) return;
  auto [ctx, cancel] = core::WithCancel(base);
  std::string id = "ws" + std::to_string(++nextID_);
  auto c = std::make_shared<wsClient>(d_, *clock_, log_, std::move(id), u, s, remote, ws,
                                      d_.cache->Subscribe(), ctx, cancel);
  {
    std::lock_guard lk(mu_);
    clients_.insert(c);
  }
  // Also when a fault unwinds the reader: the connection leaves the registry and every
  // hold pressed over it is released, though the connection is gone.
  struct Cleanup {
    // Declared after everything it refers to, so it is destroyed first, while c, ctx and cancel
    // still exist.
    Hub* h;
    std::shared_ptr<wsClient>& c;
    core::Context& ctx;
    core::CancelFunc& cancel;
    ~Cleanup() {
      {
        std::lock_guard lk(h->mu_);
        h->clients_.erase(c);
      }
      c->closeSubscriber();
      if (h->d_.writes) {
        // The connection's context may already be cancelled, hence WithoutCancel for the release.
        // An exception must not leave this destructor, as that would end the process.
        core::Recover(h->log_, "ws release",
                      [this] { h->d_.writes->ReleaseConn(core::WithoutCancel(ctx), c->id); });
      }
      cancel();
      // Must stay last: once the count drops, the hub's destructor may finish and h may dangle.
      h->leave();
    }
  } cleanup{this, c, ctx, cancel};
  c->run();
}

}  // namespace kel::api
