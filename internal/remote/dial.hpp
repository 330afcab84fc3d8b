// The connection to the relay: WebSocket upgrade to <relay>/_relay/connect with the
// site's bearer key, over TLS verified against the system's trust store (http only for
// a relay on this PC), optionally through an http or https proxy (CONNECT; an https
// proxy's TLS verified like the relay's). The time-out covers the whole dial.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/mux/session.hpp"

namespace kel::remote {

struct DialRequest {
  std::string relay, site, key, proxy;
  std::chrono::milliseconds timeout{20'000};  // on clock
  const core::Clock* clock = nullptr;         // none: the real one
  // Test seam: a CA (PEM) trusted besides the system's store.
  std::string extraCAPEM;
};

// The relay answered the upgrade with something other than 101.
struct RelayAnswer final : ErrorValue {
  int status;
  std::string reason;
  RelayAnswer(int s, std::string r) : status(s), reason(std::move(r)) {}
  std::string Text() const override;
};

// address without user info ("https://relay-host:8443/path").
std::string WithoutUserInfo(std::string_view address);

// Connects; the transport runs on ioc (whose thread must be running). The key appears
// only in the Authorization header; no error text carries user info.
Result<std::unique_ptr<platform::mux::Transport>> Dial(const core::Context& ctx,
                                                       boost::asio::io_context& ioc,
                                                       const DialRequest& r);

}  // namespace kel::remote
