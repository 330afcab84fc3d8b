// One small blocking HTTP client over libcurl for calls out of the server (webhooks,
// the cloud relay): one request, an overall time-out, a cap on the reply read, and no
// automatic redirects, so the caller decides what a redirect may carry.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::httpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "POST";
  std::string url;
  Headers headers;
  std::string body;
  // The whole exchange; zero: no bound but the context.
  std::chrono::milliseconds timeout{0};
  // At most this many reply bytes are kept; the rest is not read.
  size_t maxBody = 1 << 20;
  // When set, reply bytes go here with the answer's status instead of into the body (a
  // streamed reply); returning false ends the transfer.
  std::function<bool(int status, std::string_view)> onData;
};

struct Response {
  int status = 0;
  Headers headers;  // names as sent by the server
  std::string body;
  // The value of the first header of that name (ignoring case); empty when absent.
  std::string Header(std::string_view name) const;
};

// The failure of a request that got no answer: the method in Go's form ("Post"), the
// address and the cause. Callers that must not show the address rebuild the text.
// The cause of a transport failure is a netx NetError whose fault tells a time-out, a
// refused or an unreachable peer apart (a name that does not resolve says "no such
// host"); Certificate marks a server certificate that failed the checks.
struct URLError final : ErrorValue {
  std::string op, url;
  Err cause;
  bool Certificate = false;
  std::string Text() const override;
  Err Unwrap() const override { return cause; }
};

// Sends one request; a reply of any status is a Response. Transport failures,
// time-outs and the context's end are URLError.
Result<Response> Do(const core::Context& ctx, const Request& req);

// Whether err holds a URLError for a server certificate that failed the checks.
bool IsCertificateError(const Err& err);

struct ClientOptions {
  // The whole exchange of each request; zero: no bound but the context.
  std::chrono::milliseconds timeout{0};
  // A PEM file of trusted authorities instead of the system's (tests only); empty: the
  // system's bundle.
  std::string caFile;
  // Bodies of statuses other than 200 are kept (up to the request's cap) instead of
  // dropped, for callers that quote the peer's refusal.
  bool keepErrorBodies = false;
  // Connect straight to the host, whatever proxy the environment names.
  bool direct = false;
  // At most this long from sending to the end of the answer's header; zero: no bound but
  // the whole exchange's.
  std::chrono::milliseconds headerTimeout{0};
  // The server certificate is not checked when the host is a loopback address (a
  // server's own self-signed certificate); every other host is checked as usual.
  bool insecureLoopback = false;
};

// Requests of one user (a driver) that keep their connections alive between requests.
// Requests may overlap: each takes an idle connection handle or makes one. Redirects are
// not followed; the status and Location reach the caller. The body of a status other
// than 200 is read up to 64 KiB and dropped.
class Client {
 public:
  explicit Client(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> Do(const core::Context& ctx, const Request& req);
  // Closes the idle kept-alive connections; requests in flight are not touched.
  void CloseIdle();

 private:
  struct pool;
  ClientOptions opts_;
  std::unique_ptr<pool> pool_;
};

// Parts of an absolute http(s) address; ok false when it does not parse.
struct URLParts {
  bool ok = false;
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // as written; empty when absent
  std::string userinfo;
  std::string path, query, fragment;
  // hasUserinfo: an "@" in the authority, even with nothing before it.
  bool hasUserinfo = false, hasQuery = false, hasFragment = false;
  // host, or "[host]" for IPv6, with ":port" when written.
  std::string HostPort() const;
};
URLParts ParseURL(std::string_view url);

// A relative or absolute reference resolved against base (RFC 3986 5.2, simplified).
std::string ResolveURL(std::string_view base, std::string_view ref);

}  // namespace kel::httpc
