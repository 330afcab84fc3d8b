// The plain HTTP types every API file sees: headers, the request as read in full, the
// response a handler fills, handlers and middleware. The socket layer (httpserver.cpp)
// turns the wire into these and back, so handlers and their tests need no sockets.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::api {

// Header fields in arrival order; names compare without regard to case (RFC 9110 5.1).
class Headers {
 public:
  // The first value of name; empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Whether a and b are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

class WebSocket;
struct WebSocketOptions;
// Runs one accepted WebSocket connection on a thread of its own; the connection is
// dropped when it returns.
using WebSocketSession = std::function<void(WebSocket&)>;

// One request, read in full before the handler runs. Handlers and middleware may
// change it on its way down the chain (context, path parameters).
struct Request {
  std::string method;    // "GET"
  std::string target;    // the request-target as received: path and query
  std::string path;      // the path, percent-decoded
  std::string rawQuery;  // after '?', still encoded; empty when none
  std::string host;      // the Host header
  Headers header;
  std::string body;
  // The body's length as the request announced it; -1 when it was not announced
  // (chunked transfer).
  int64_t contentLength = 0;
  std::string remoteAddr;  // the peer as "ip:port" ("[::1]:port" for IPv6)
  bool tls = false;        // arrived over TLS
  // The request's context: cancelled when the server shuts down; carries the
  // correlation id and the signed-in identity once middleware put them there.
  core::Context ctx;

  // Routing state kept by Router: path parameters of every mounted level, and the part
  // of the path the current sub-router matches ("" means path).
  std::vector<std::pair<std::string, std::string>> params;
  std::string routePath;

  // Set by the socket layer when the request asks for a WebSocket upgrade.
  bool websocketUpgrade = false;
  // Set by the socket layer when the body was over the route's limit: it was not read
  // (body is empty) and the connection closes after the answer. readJSON answers 413;
  // a handler reading body itself must check this first.
  bool bodyTooLarge = false;

  // The first value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view name) const;
  // Whether the query names the parameter at all.
  bool HasQuery(std::string_view name) const;
  // The value of a named path parameter ("{id}"); empty when the route has none.
  std::string_view Param(std::string_view name) const;
  // The value of a cookie; empty when absent.
  std::string Cookie(std::string_view name) const;
};

// Lets a response that is still being produced reach the client (chunked transfer);
// set by the socket layer, absent in tests.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Sends the status line and headers once, then data as one chunk. Blocks until the
  // bytes are written; an error when the connection has gone.
  virtual kel::Err Send(int status, const Headers& h, std::string_view data) = 0;
};

// What a handler answers. The body is collected in memory and sent when the handler
// returns, unless the handler flushes it earlier.
class Response {
 public:
  Headers& Header() { return header_; }
  const Headers& Header() const { return header_; }

  // Fixes the status; later calls are ignored, as are header changes once flushed.
  void WriteHeader(int status);
  // Appends to the body; the status becomes 200 when none was written.
  void Write(std::string_view data);

  // The status written; 200 when the handler wrote nothing yet.
  int Status() const { return status_ == 0 ? 200 : status_; }
  // Whether a status was written (the answer has started).
  bool Started() const { return status_ != 0; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }

  // Sends what the body holds so far and keeps the response open (chunked transfer).
  // Without a stream (tests) the body simply stays collected.
  kel::Err Flush();
  bool Flushed() const { return flushed_; }

  // Takes the connection over for a WebSocket once the handler returns: the socket
  // layer answers the handshake (with this response's headers) and runs session on a
  // thread of its own. The request is gone by then: session captures what it needs.
  // An error when the request asked for no upgrade; the handler answers it then.
  kel::Err AcceptWebSocket(const Request& r, const WebSocketOptions& opts,
                           WebSocketSession session);
  bool Upgraded() const { return upgrade_ != nullptr; }

  // For the socket layer.
  void SetStream(ResponseStream* s) { stream_ = s; }
  struct Upgrade;
  const Upgrade* UpgradeInfo() const { return upgrade_.get(); }

  Response();
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

 private:
  Headers header_;
  std::string body_;
  int status_ = 0;
  bool flushed_ = false;
  ResponseStream* stream_ = nullptr;
  std::unique_ptr<Upgrade> upgrade_;
};

using Handler = std::function<void(Response&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// h wrapped by mws, the first outermost.
Handler Chain(const std::vector<Middleware>& mws, Handler h);

// Percent-decodes s; false on a malformed escape. With plusAsSpace, '+' reads as a
// space (query strings).
bool PercentDecode(std::string_view s, std::string& out, bool plusAsSpace = false);

// The host part of "host:port" or "[v6]:port"; the whole text when it has no port.
std::string_view SplitHost(std::string_view hostport);

// A content type from the first bytes of data (HTML, a few picture formats, text,
// else application/octet-stream), for answers whose handler set none.
std::string_view DetectContentType(std::string_view data);

// The reason phrase of a status ("Not Found"); empty for unknown statuses.
std::string_view StatusText(int status);

}  // namespace kel::api
