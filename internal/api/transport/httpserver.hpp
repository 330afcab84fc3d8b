// The HTTP/1.1 server on Boost.Beast: listeners (plain or TLS 1.2+), keep-alive with
// the read-header and idle time-outs, header and body limits, handlers run on a worker
// pool (they may block on the database), streamed answers, and WebSocket upgrades.
// Handlers never run on an I/O thread, so a slow one holds its own connection only.
// Beast stays inside the httpserver* and wsconn* files; callers see api::Handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/http.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::platform::mux {
class Stream;
}

namespace kel::api {

// A certificate chain and its private key, both PEM.
struct TLSConfig {
  std::string certPEM;
  std::string keyPEM;
};

// Whether the pair loads and the key belongs to the certificate.
kel::Err CheckTLS(const TLSConfig& tls);
// Reads the two files and checks the pair.
Result<TLSConfig> LoadTLSFiles(const std::string& certFile, const std::string& keyFile);

struct HTTPServerOptions {
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds readHeaderTimeout{10'000};
  // Between requests on a kept-alive connection.
  std::chrono::milliseconds idleTimeout{120'000};
  // Reading a body, and writing an answer (each chunk of a streamed one).
  std::chrono::milliseconds ioTimeout{120'000};
  uint32_t maxHeaderBytes = 1 << 20;
  // The body limit of a request whose route has none of its own (readJSON's default).
  // A body over its request's limit is never buffered: an announced length over it is
  // refused once the header is in, a chunked body as soon as it passes the limit.
  uint64_t maxBodyBytes = 8ull << 20;
  // A route's own body limit by method and percent-decoded path, asked once the header
  // is in and before any of the body is read; unset: maxBodyBytes for every request.
  // Runs on an I/O thread, so it must be quick and must not block.
  std::function<uint64_t(std::string_view method, std::string_view path)> bodyLimit;
  // A request over its body limit goes to the handler with its body unread and
  // Request::bodyTooLarge set, so that the handler answers 413 in its own form;
  // otherwise the socket layer answers a plain 413. The connection closes after either.
  bool tooLargeToHandler = false;
  // Further connections are closed at once.
  size_t maxConnections = 4096;
  // I/O threads, each with its own connections.
  int ioThreads = 2;
  // How long an I/O thread keeps looking for work before it sleeps: under load this
  // takes a thread wake-up off every request's path, for a little CPU time after each
  // burst (a wake-up costs tens of microseconds on a busy or virtual machine, so the
  // window covers a client's turn-around). Zero: sleep at once. Idle workers never spin.
  std::chrono::microseconds spin{100};
  // How long the worker that answered a kept-alive plain request waits for the
  // connection's next one, to read and serve it itself: a client that asks again at
  // once then wakes only that worker, as it would wake the one thread of a server
  // that answers in its I/O threads, instead of an I/O thread and then a worker. The
  // worker waits in the kernel (no CPU time), within the idle time-out, and leaves the
  // connection to its I/O thread at the end of the wait, or at once when a task of
  // another connection needs it. TLS and tunnelled connections always hand over. Zero:
  // every request is read by an I/O thread.
  std::chrono::microseconds workerKeeps{2000};
  // Handlers running at once; each connection has at most one request in a handler.
  int workers = 16;
  core::Logger log;
  // Called once, from an I/O thread, when a listener can no longer accept (its socket
  // closed or broken); passing load problems such as running out of descriptors are
  // logged and retried instead.
  std::function<void(kel::Err)> onServeError;
};

class HTTPServer {
 public:
  explicit HTTPServer(HTTPServerOptions opt = {});
  // Shuts down at once when still running.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds "host:port" (port 0 picks a free one; "[::1]:port" for IPv6; an empty host
  // listens on every address) and serves handler there once started; with tls, TLS 1.2
  // and newer with that certificate. Returns the bound address as host:port.
  Result<std::string> Listen(std::string_view address, Handler handler,
                             const TLSConfig* tls = nullptr);
  // Starts the I/O threads, the workers and every listener; returns at once.
  kel::Err Start();
  // Stops accepting and closes idle connections, lets running requests finish until
  // ctx ends, then closes every connection (WebSocket ones included) and cancels the
  // base context. ctx's error when it ended first.
  kel::Err Shutdown(const core::Context& ctx);
  // Blocks until Shutdown has finished. Passing accept failures (out of descriptors,
  // say) are logged and retried; any other ends that listener and is reported through
  // onServeError.
  void Wait();

  // Serves a multiplexer stream handed over by its session (started server): plain, with
  // the address "0.0.0.0:0"; its steps run on the stream's executor. Closed at once
  // when the server is full or shutting down.
  void Adopt(platform::mux::Stream stream, std::shared_ptr<const Handler> handler);

  // Test seam: breaks every listening socket as a failing network stack would, so the
  // next accept fails for good.
  void BreakListenersForTest();

  // The context every request starts from; cancelled at shut-down.
  const core::Context& BaseContext() const;
  // Open connections, WebSocket ones included.
  size_t Connections() const;
  // WebSocket sessions under way: from the upgrade until the session's function and
  // its closing have ended on its thread.
  size_t WebSocketSessions() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> sh_;
};

}  // namespace kel::api
