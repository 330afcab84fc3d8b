// The live channel's hub: the registry of open /ws connections (and of the raw value
// streams of /ws/live, as other sockets) and the sender of broadcasts. The application
// makes one per API server, mounts its handlers in the route tree, and hands it to
// the subsystems that push to browsers (page publications, alarm changes, settings
// changes, banners) and to those that end sign-ins (sign-out, account changes).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/channel.hpp"
#include "internal/api/http.hpp"
#include "internal/api/identity.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/log.hpp"

namespace kel::live {
class Cache;
}

namespace kel::api {

class Server;
class wsClient;

// The channel's limits; tests shorten some of them.
struct HubOptions {
  size_t maxMessage = 65536;  // inbound; larger closes with 1009
  core::Duration readTimeout = std::chrono::seconds(35);
  core::Duration writeTimeout = std::chrono::seconds(10);
  size_t queueFrames = 256;                            // outbound queue per connection
  core::Duration queueWait = std::chrono::seconds(5);  // then 1013 "too slow"
  core::Duration chgEvery = std::chrono::milliseconds(100);
  core::Duration recheckEvery = std::chrono::seconds(60);
  // After a re-check the database did not answer, and first for a connection admitted
  // without the database: so a sign-out made meanwhile ends it soon after it answers.
  core::Duration recheckRetry = std::chrono::seconds(5);
  size_t maxIDs = 5000;   // tag ids per subscription
  int commandSlots = 16;  // write commands running per connection
  // Waiting async sends per connection (alarm and banner pushes to a full queue);
  // one more closes the connection as too slow.
  int asyncWaiters = 32;
  // The raw value stream's keep-alive.
  core::Duration pingEvery = std::chrono::seconds(30);
  core::Duration pongWait = std::chrono::seconds(10);
};

struct HubDeps {
  // The session gate, which re-checks each connection's session; its clock and log by
  // default. None: no re-check.
  const Server* server = nullptr;
  live::Cache* cache = nullptr;        // none: /ws answers 503 SERVICE_STARTING
  TagAccess* access = nullptr;         // none: PermissiveTagAccess (a stand-in)
  WriteService* writes = nullptr;      // none: write messages are refused (WRITES_DISABLED)
  const core::Clock* clock = nullptr;  // none: the server's
  core::Logger log;                    // none: the server's
  HubOptions opts;
};

// Thread-safe. Must outlive the HTTP server's sessions; its destructor closes what is
// still open and waits for it.
class Hub {
 public:
  explicit Hub(HubDeps deps);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // GET /ws, behind requireAuth.
  Handler wsv1();
  // GET /ws/live, behind requireAuth and requireAdmin (livestream.cpp).
  Handler liveWS();
  // The live snapshot: GET /api/v1/admin/live and /api/v1/ext/values (livestream.cpp).
  Handler liveSnapshot();

  // Open /ws connections, other sockets not counted.
  size_t Clients() const;

  // --- Pushes to every connection (frames encoded once) ---
  // "page.updated"; may wait up to the queue wait for each slow client in turn.
  void PagePublished(std::string_view pageID, int64_t version);
  // "alarms"; never waits. The alarm engine's change callback.
  void AlarmsChanged();
  // "settings.updated"; may wait like PagePublished.
  void SettingsChanged();
  // "banner"; with tag ids only to connections whose last subscription was allowed one
  // of them, with "tagIds". Never waits. The write service's Notifier.
  void Banner(std::string_view level, std::string_view text,
              const std::vector<int64_t>& tagIDs = {});
  // Re-runs every connection's subscription under the access view as it is now.
  void AccessChanged();

  // --- Ends of connections ---
  // Sign-out: the session's other sockets stop, its connections close with 1008
  // "signed out".
  void CloseSession(std::string_view sessionID, std::string_view reason = "signed out");
  // An account change: as CloseSession for every session of the user, with 1008
  // "account changed".
  void CloseUser(int64_t userID);
  // Closes every connection of one user except those of session keepSessionID (the
  // user's own password change ends the other sessions).
  void CloseUserExcept(int64_t userID, std::string_view keepSessionID);
  // An account changed elsewhere: its connections check their session again now (and
  // its other sockets, which only a confirmed session keeps, stop).
  void RecheckUser(int64_t userID);
  // Every connection checks its session again now; stopOthers: and the other sockets
  // stop, as in RecheckUser.
  void RecheckAll(bool stopOthers = false);
  // Every connection closes with 1012 "server restarting".
  void Shutdown();

  // Registers a socket of another kind (a raw value stream); the returned function
  // takes it out again. stop must not block.
  std::function<void()> addOther(std::string session, int64_t userID, std::function<void()> stop);

  const HubDeps& deps() const { return d_; }

 private:
  struct otherConn {
    std::string session;
    int64_t userID = 0;
    std::function<void()> stop;
  };

  void each(const std::function<void(wsClient&)>& fn) const;
  void stopOthers(const std::function<bool(const otherConn&)>& pred);
  void serve(WebSocket& ws, const core::Context& base, const User& u, const Session& s,
             bool remote);
  void serveLive(WebSocket& ws, const core::Context& base, const User& u, const Session& s);
  void liveRecheck(const core::Context& ctx, const core::CancelFunc& cancel, const Session& s,
                   const User& u);
  // Counts a running session; false once the hub is being destroyed.
  bool enter();
  void leave();

  HubDeps d_;
  const core::Clock* clock_;
  core::Logger log_;

  mutable std::mutex mu_;
  std::set<std::shared_ptr<wsClient>> clients_;
  std::map<uint64_t, otherConn> others_;
  uint64_t nextOther_ = 0;
  std::atomic<uint64_t> nextID_{0};

  std::mutex runMu_;
  std::condition_variable runCv_;
  int running_ = 0;
  bool closed_ = false;
};

// Whether a WebSocket upgrade may go on: no Origin header, or one whose host equals
// the request's Host (compared without regard to case).
bool sameOrigin(const Request& r);

}  // namespace kel::api
