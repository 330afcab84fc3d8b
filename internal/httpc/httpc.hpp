// One small blocking HTTP client over libcurl for calls out of the server (webhooks,
// the cloud relay): one request, an overall time-out, a cap on the reply read, and no
// automatic redirects, so the caller decides what a redirect may carry.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
struct URLError final : ErrorValue {
  std::string op, url;
  Err cause;
  std::string Text() const override;
  Err Unwrap() const override { return cause; }
};

// Sends one request; a reply of any status is a Response. Transport failures,
// time-outs and the context's end are URLError.
Result<Response> Do(const core::Context& ctx, const Request& req);

// Parts of an absolute http(s) address; ok false when it does not parse.
struct URLParts {
  bool ok = false;
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // as written; empty when absent
  std::string userinfo;
  std::string path, query, fragment;
  bool hasQuery = false, hasFragment = false;
  // host, or "[host]" for IPv6, with ":port" when written.
  std::string HostPort() const;
};
URLParts ParseURL(std::string_view url);

// A relative or absolute reference resolved against base (RFC 3986 5.2, simplified).
std::string ResolveURL(std::string_view base, std::string_view ref);

}  // namespace kel::httpc
