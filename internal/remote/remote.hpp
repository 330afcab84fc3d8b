// The remote-access tunnel client: dials out to the relay, keeps one WebSocket to it
// with a stream multiplexer on top, and answers each stream the relay opens with the
// server's own handler, every request marked as having come through the relay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/api/http.hpp"
#include "internal/api/remoterules.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::remote {

using Status = api::RemoteStatus;

// The site's public address at the relay: the relay's scheme, the site as the first
// label of the relay's host, and its port; the relay's path plays no part.
Result<std::string> PublicURL(std::string_view relay, std::string_view site);

// Whether the request came through the relay.
bool ViaRelay(const api::Request& r);

// The address recorded for a relayed client: IPv4 whole (also IPv4-mapped), IPv6 cut to
// its /64; absent, unparsable or loopback: 0.0.0.0. As "host:port" with port 0.
std::string ClientAddress(std::string_view header);

class Client final : public api::RemoteSwitch {
 public:
  std::string Relay, Site, Key, Proxy;
  // The whole route tree; set before Run.
  api::Handler Handler;
  core::Logger Log;
  // Base context of relayed requests; the tunnel's own when unset.
  std::optional<core::Context> Base;
  // Seams: time, the read limit of a plain relayed request, a CA trusted for the dial.
  const core::Clock* clock = &core::RealClock();
  std::chrono::milliseconds readLimit{300'000};
  std::string extraCAPEM;
  std::chrono::milliseconds muxTick{1'000};

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reconnect loop; returns when ctx ends.
  void Run(const core::Context& ctx);
  void SetPaused(bool paused) override;
  api::RemoteStatus Status() const override;

  // The handler for relayed requests around next.
  api::Handler Trusted(api::Handler next) const;

 private:
  bool isPaused() const;
  template <class F>
  void set(F change) {
    std::lock_guard lock(mu_);
    change(status_);
  }
  kel::Err once(const core::Context& ctx);
  // Sleeps d, cut short by a wake signal or the end of ctx.
  void sleep(const core::Context& ctx, core::Duration d);
  void wakeLocked();

  mutable std::mutex mu_;
  api::RemoteStatus status_;
  bool paused_ = false;
  core::CancelFunc dropLine_;
  // The wake signal: room for one; cancelSleep_ cuts a sleep under way.
  bool wake_ = false;
  core::CancelFunc cancelSleep_;
};

}  // namespace kel::remote
