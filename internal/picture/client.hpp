// The HTTP clients through which every picture request leaves the server: libcurl with
// a whole-request time-out, connect and TLS time-outs, the proxy of the environment,
// idle connections kept per host, the connect-time guard on every address tried, and
// redirects followed here (at most 4, https only) so each hop is checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/httpc/httpc.hpp"
#include "internal/picture/guard.hpp"

namespace kel::picture {

// "Kelvanor/1.0 (" + makerURL + "; industrial HMI picture search)".
std::string userAgent(std::string_view makerURL);

struct ClientOptions {
  // The whole request, redirects and body included.
  std::chrono::milliseconds timeout{45'000};
  // Opening the connection, and the TLS handshake.
  std::chrono::milliseconds connectTimeout{15'000};
  // A PEM file of trusted authorities instead of the system's (trials, tests); empty:
  // the system's.
  std::string caFile;
  // The maker's web address inside the User-Agent header.
  std::string makerURL;
  // Exact "ip:port" pairs let through besides public addresses (local fakes).
  std::vector<std::string> allowAddresses;
  // Replaces publicOnlyPlus(allowAddresses) when set.
  Policy policy;
};

struct GetRequest {
  std::string url;
  // Sent as they are; the client adds User-Agent.
  httpc::Headers headers;
  // At most this many body bytes are read; the transfer stops there. A caller that
  // must tell "exactly the limit" from "over it" asks for the limit + 1.
  size_t maxBody = 4 << 20;
};

struct GetResponse {
  int status = 0;
  httpc::Headers headers;  // of the last answer, names as sent
  std::string body;        // at most maxBody bytes
  bool truncated = false;  // the body went on past maxBody
  std::string url;         // the address that answered, after redirects
  std::string Header(std::string_view name) const;
};

// Failures are httpc::URLError ("Get \"url\": cause"); the cause keeps its kind:
// netx NetError with NetFault::Timeout for every time-out, GuardRefusal for an address
// the guard refused, "too many redirects" and "the picture moved to an address that is
// not https" for the redirect rule, the context's error when ctx ended.
class Client {
 public:
  explicit Client(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One GET with its redirects (301, 302, 303, 307, 308 with a Location). An answer of
  // any other status is a GetResponse. Safe for many threads at once.
  Result<GetResponse> Get(const core::Context& ctx, const GetRequest& req) const;

  const ClientOptions& options() const { return opts_; }

  struct Transport;

 private:
  friend class Clients;
  Client(ClientOptions opts, std::shared_ptr<Transport> t);
  ClientOptions opts_;
  std::shared_ptr<Transport> t_;
};

// The three clients of the picture tools; they share one pool of idle connections (at
// most 4 per host). base.timeout is ignored: each client has its own.
class Clients {
 public:
  explicit Clients(const ClientOptions& base);
  Client searchClient;    // 20 s: JSON searches and previews
  Client pictureClient;   // 45 s: full pictures of search results
  Client downloadClient;  // 45 s: pictures at given addresses
};

inline constexpr std::chrono::milliseconds kSearchTimeout{20'000};
inline constexpr std::chrono::milliseconds kPictureTimeout{45'000};

}  // namespace kel::picture
