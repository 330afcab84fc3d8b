// The listeners of a single server: the plain listener (HTTPS itself when certificate
// files are configured), else an optional second listener with the self-signed
// certificate of the data folder, the 308 redirect from plain HTTP to it, and their
// orderly shut-down.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/http.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/config/config.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::app {

// An absolute path as it is; a relative one inside dataDir.
std::string DataPath(const std::string& dataDir, const std::string& path);

// Requests that did not come over TLS and whose path is not exactly /api/v1/health
// (health checks keep working over plain HTTP) are answered 308 to "https://" + host + ":" + the
// port of tlsListen
// + the request URI. The host loses its port; an IPv6 host is put in brackets.
api::Handler RedirectToHTTPS(api::Handler next, std::string_view tlsListen);

// The options of the application's HTTP servers: read-header 10 s, idle 120 s, the
// routes' own body limits, oversized bodies handed to the handler.
api::HTTPServerOptions ServerOptions(core::Logger log, std::function<void(Err)> onServeError);

struct ListenerOptions {
  config::HTTPConfig http{};
  std::string dataDir{};
  std::string version{};
  core::Logger log{};
  // The API server's own address for e-mailed links ("https", "host:port"); may be
  // empty while no API area sends links.
  std::function<void(std::string_view scheme, std::string_view addr)> setOwnAddress{};
  // A listener that stops serving (not at shut-down): the run must end with it.
  std::function<void(Err)> onServeError{};
};

class Listeners {
 public:
  explicit Listeners(ListenerOptions opt);
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Opens and starts serving handler; logs "Kelvanor started". Start-up errors:
  // "listen on <addr>: ..." and "https certificate: ...". A self-signed HTTPS listener
  // that cannot be had is logged and left off.
  Err Open(api::Handler handler);
  // Shuts the self-signed HTTPS server down (its result is not looked at), then the
  // plain one, both within ctx; the plain server's error. Safe to call twice.
  Err Shutdown(const core::Context& ctx);

  const std::string& PlainAddr() const { return plainAddr_; }
  // Empty when no self-signed HTTPS listener runs.
  const std::string& HTTPSAddr() const { return httpsAddr_; }
  // Configured certificate files, or a running self-signed server.
  bool HTTPS() const { return https_; }

  // Test seam: breaks the plain listener's socket, as a failing network stack would.
  void BreakForTest();

 private:
  bool selfSigned(const api::Handler& handler);

  ListenerOptions opt_;
  std::unique_ptr<api::HTTPServer> plain_;
  std::unique_ptr<api::HTTPServer> tls_;
  std::string plainAddr_;
  std::string httpsAddr_;
  bool https_ = false;
  bool down_ = false;
};

}  // namespace kel::app
