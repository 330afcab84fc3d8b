// The administrators' remote-access routes: the switch of the tunnel to the relay and
// the rules for people from outside (remoteaccess.cpp), and the time-limited support
// account for the maker's engineers (support.cpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/support.hpp"
#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/api/remoterules.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"

namespace kel::auth {
class PasswordHasher;
}
namespace kel::store {
class Pool;
class Q;
}  // namespace kel::store

namespace kel::api {

class RouteSet;

// The fixed name of the support account.
inline constexpr std::string_view kSupportUsername = accounts::kSupportUsername;

// Borrowed: the application keeps each alive while the routes exist. Hooks left empty
// are parts of the system that are absent.
struct RemoteAccessDeps {
  store::Pool* db = nullptr;
  RemoteSwitch* remote = nullptr;  // the tunnel client; none: remote access not configured
  std::string publicURL;           // the site's address at the relay; empty: none
  auth::PasswordHasher* hasher = nullptr;
  // The accounts' address for links of a request (scheme "://" host [":" port]).
  std::function<std::string(const Request&)> linkBase;
  // Forgets the account's sign-in locks.
  std::function<void(int64_t userID)> unlockAccount;
  // The write service: releases every momentary hold of a user and returns once done.
  std::function<void(const core::Context&, int64_t userID)> releaseUser;
  // The live-channel hub: closes every connection of a user (1008 "account changed").
  std::function<void(int64_t userID)> closeUser;
};

// What the support routes answer about the account.
struct supportView {
  bool active = false;
  std::optional<core::WallTime> until;  // only while active
  std::string username{kSupportUsername};
  std::optional<core::WallTime> lastLogin;
  std::string address;
};

// The support changes' hold on the server's sessions is the routes' own (SessionGate).
class RemoteAccessRoutes final : private accounts::SessionGate {
 public:
  // srv and everything in deps must outlive the value.
  RemoteAccessRoutes(Server& srv, RemoteAccessDeps deps);
  // Ends the timers still waiting (without firing them) and waits for them.
  ~RemoteAccessRoutes();
  RemoteAccessRoutes(const RemoteAccessRoutes&) = delete;
  RemoteAccessRoutes& operator=(const RemoteAccessRoutes&) = delete;

  // getRemoteAccess, setRemoteAccess, getSupport, allowSupport, endSupport.
  void Register(RouteSet& s);

  void getRemoteAccess(Response& w, Request& r);
  void setRemoteAccess(Response& w, Request& r);
  void getSupport(Response& w, Request& r);
  void allowSupport(Response& w, Request& r);
  void endSupport(Response& w, Request& r);

  // The support account as the routes show it; a lookup error other than not found.
  Result<supportView> supportState(const core::Context& ctx, const Request& r) const;
  // Ends what the account's sessions may do on this server: forgets them, releases the
  // account's momentary holds (on a context without ctx's cancellation), waits for
  // them, then closes its live connections.
  void cutOffSupport(const core::Context& ctx, int64_t userID);
  // Cuts the account userID off one second after end unless its access was extended.
  // Replaces the timer of an earlier grant, whose end the newer grant has overwritten.
  void scheduleSupportEnd(core::WallTime end, int64_t userID);

 private:
  // What the support changes work with.
  accounts::Env env();
  kel::Err EndSessions(const core::Context& ctx, store::Q& q, int64_t userID,
                       std::string_view keepID) override;
  void Narrowed(int64_t userID) override;
  void CutOff(const core::Context& ctx, int64_t userID, std::string_view keptID) override;
  void Unlocked(int64_t userID) override;
  // The answer after a change: configured, the rules read back, the given status.
  void remoteViewNow(Response& w, const Request& r, const RemoteStatus& st);
  // Runs fn on a thread of its own after d on the server's clock, unless ctx (a child
  // of the routes' own context) ends first.
  void after(const core::Context& ctx, core::Duration d, std::function<void()> fn);
  void supportEnded(core::WallTime end, int64_t userID);

  Server& srv_;
  RemoteAccessDeps d_;
  core::Context bgCtx_;
  core::CancelFunc bgCancel_;
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
  core::CancelFunc supportTimer_;  // the waiting support-end timer; guarded by mu_
};

}  // namespace kel::api
