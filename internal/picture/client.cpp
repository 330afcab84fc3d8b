// The picture clients on libcurl easy handles. Idle handles (each with its one live
// connection) are kept per host, at most 4, and a share holds the name and TLS session
// caches. Every socket is opened by the guard's callback, which sees each address tried
// for a name and the proxy's; with a proxy the target's addresses are checked first,
// since only the proxy connects to them. Redirects are followed here, one request each.
#include "internal/picture/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <list>
#include <mutex>

#include "internal/platform/netx/netx.hpp"

namespace kel::picture {
namespace {

// Counts requests, not redirects, so a redirect in the fifth answer is an error.
constexpr int kMostRequests = 5;  // the first and 4 redirects
// Both limits are enforced in Transport::give, which evicts the oldest handle: first among those
// of the same key, then in the whole pool.
constexpr size_t kIdlePerHost = 4;
constexpr size_t kIdleTotal = 256;

// libcurl's global set-up must be done before its other calls. call_once lets any number of
// transports be created, from any thread, with the set-up run a single time.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string o(s);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// An IPv6 address has colons of its own, so it is bracketed to keep the port apart: "::1" and
// "443" give "[::1]:443", while "h" and "80" give "h:80".
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string portOf(const httpc::URLParts& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : "80";
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The proxy for a request as curl would take it from the environment; empty for none.
std::string proxyFromEnvironment(const httpc::URLParts& u) {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  std::string noProxy = env("no_proxy");
  // The lower-case name wins; the upper-case one is read only when the first is unset or empty.
  if (noProxy.empty()) noProxy = env("NO_PROXY");
  if (!noProxy.empty()) {
    const std::string host = lower(u.host);
    size_t at = 0;
    while (at <= noProxy.size()) {
      size_t end = noProxy.find_first_of(", ", at);
      if (end == std::string::npos) end = noProxy.size();
      std::string entry = lower(std::string_view(noProxy).substr(at, end - at));
      // Steps over the separator. After the last entry this is size + 1, which ends the loop; runs
      // of separators give empty entries, skipped below.
      at = end + 1;
      if (entry.empty()) continue;
      if (entry == "*") return {};
      if (entry.front() == '.') entry.erase(0, 1);
      // A match is the host itself or a subdomain on a dot boundary: the entry "example.com"
      // covers "img.example.com" but not "notexample.com". A leading dot was removed, so
      // ".example.com" means the same.
      if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                            host[host.size() - entry.size() - 1] == '.'))
        return {};
    }
  }
  std::string p;
  if (u.scheme == "https") {
    p = env("https_proxy");
    if (p.empty()) p = env("HTTPS_PROXY");
  } else {
    p = env("http_proxy");  // never HTTP_PROXY: CGI puts a request header there
  }
  if (p.empty()) p = env("all_proxy");
  if (p.empty()) p = env("ALL_PROXY");
  return p;
}

// Every address of the target must pass the policy: the proxy would connect to them
// without the guard seeing it. A literal address is checked as it stands.
kel::Err checkTarget(const Policy& policy, const httpc::URLParts& u) {
  const std::string port = portOf(u);
  in6_addr a6;
  in_addr a4;
  // inet_pton accepts only numeric addresses, so it tells a literal from a name. A literal needs
  // no lookup.
  if (inet_pton(AF_INET, u.host.c_str(), &a4) == 1)
    return policy("tcp4", joinHostPort(u.host, port));
  if (inet_pton(AF_INET6, u.host.c_str(), &a6) == 1)
    return policy("tcp6", joinHostPort(u.host, port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(u.host.c_str(), port.c_str(), &hints, &res) != 0 || !res)
    return platform::netx::NewNetError(platform::netx::NetFault::NoSuchHost,
                                       "lookup " + u.host + ": no such host");
  // The loop stops at the first refused address, so one bad address refuses the whole name even if
  // others would pass. The list is freed on that path too.
  kel::Err refused;
  for (addrinfo* ai = res; ai && !refused; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* src = ai->ai_family == AF_INET6
                          ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
    if (!inet_ntop(ai->ai_family, src, text, sizeof text)) continue;
    refused = policy(ai->ai_family == AF_INET6 ? "tcp6" : "tcp4", joinHostPort(text, port));
  }
  freeaddrinfo(res);
  return refused;
}

// What the curl callbacks need for one request. It lives on the stack of Client::Get, made anew
// for each redirect, so it must not be used once that request's transfer is over.
struct hop {
  const Policy* policy;
  const core::Context* ctx;
  CURL* h = nullptr;
  size_t maxBody = 0;
  GetResponse* resp;
  // Kept because curl itself would report only a failed connection; Get returns this error instead
  // so the caller learns the reason.
  kel::Err refused;  // the guard's first refusal of this request
};

// Curl calls this for each address it is about to connect to. The policy judges that very address,
// so a name that resolves differently from one lookup to the next cannot slip past. Returning
// CURL_SOCKET_BAD refuses only this address; curl may go on to the next one, and if that connects,
// the stored refusal has no effect.
curl_socket_t openSocket(void* ud, curlsocktype purpose, curl_sockaddr* a) {
  auto* t = static_cast<hop*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  char text[INET6_ADDRSTRLEN] = {0};
  unsigned port = 0;
  const char* network = "tcp4";
  if (a->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (a->family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
    network = "tcp6";
  } else {
    if (!t->refused) t->refused = Err::New("only TCP over IP is allowed");
    return CURL_SOCKET_BAD;
  }
  if (kel::Err e = (*t->policy)(network, joinHostPort(text, std::to_string(port)))) {
    if (!t->refused) t->refused = std::move(e);
    return CURL_SOCKET_BAD;
  }
  return socket(a->family, a->socktype, a->protocol);
}

// Appends to the body up to maxBody. With maxBody 10 and 8 bytes held, a chunk of 5 adds 2, sets
// truncated and stops. A body of exactly 10 bytes is not marked, since no byte is over.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<hop*>(ud);
  const size_t len = size * n;
  std::string& body = t->resp->body;
  // The min keeps this unsigned subtraction from wrapping round.
  const size_t room = t->maxBody - std::min(t->maxBody, body.size());
  if (len > room) {
    body.append(p, room);
    t->resp->truncated = true;
    // Returning less than was offered makes curl end the transfer with CURLE_WRITE_ERROR, which
    // Get recognises together with truncated.
    return 0;  // the rest is never taken in
  }
  body.append(p, len);
  return len;
}

// Gets one header line per call, with its line ending and no terminating zero. It returns the full
// length even for lines it ignores, since a smaller number would abort the transfer.
size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<hop*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new set, so only the last answer's headers remain.
    t->resp->headers.clear();  // a 100 Continue or a proxy's answer comes first
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
    v.remove_suffix(1);
  // Caps the memory a long header list can take; headers past 200 are dropped while the transfer
  // goes on.
  if (t->resp->headers.size() < 200)
    t->resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  return size * n;
}

// Curl calls this regularly during a transfer, also while no data arrives. A non-zero result
// aborts with CURLE_ABORTED_BY_CALLBACK, which is how a cancelled context ends a running request.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<hop*>(ud)->ctx->Done() ? 1 : 0;
}

kel::Err timeoutErr() {
  return platform::netx::NewNetError(platform::netx::NetFault::Timeout,
                                     "context deadline exceeded (Client.Timeout exceeded)");
}

}  // namespace

std::string userAgent(std::string_view makerURL) {
  return "Kelvanor/1.0 (" + std::string(makerURL) + "; industrial HMI picture search)";
}

// Compares names without regard to case and returns the first match. A missing header and one with
// an empty value both give an empty string.
std::string GetResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return {};
}

// The pool behind one or more clients, held by shared_ptr so that it lives as long as the last of
// them. mu guards only the idle list; a handle taken out belongs to one request until it is given
// back or cleaned up.
struct Client::Transport {
  std::mutex mu;
  std::list<std::pair<std::string, CURL*>> idle;  // oldest first
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl's own enum, so a DNS lookup does not wait
  // for the TLS session cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  Transport() {
    globalInit();
    share = curl_share_init();
    // Without a share the clients still work; each handle then keeps its own caches.
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Transport() {
    // The handles go first: curl_share_cleanup refuses while an easy handle is still attached to
    // the share.
    for (auto& [key, h] : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  static void lockShare(CURL*, curl_lock_data d, curl_lock_access, void* ud) {
    static_cast<Transport*>(ud)->shareLocks[static_cast<size_t>(d)].lock();
  }
  static void unlockShare(CURL*, curl_lock_data d, void* ud) {
    static_cast<Transport*>(ud)->shareLocks[static_cast<size_t>(d)].unlock();
  }

  // Returns an idle handle for this scheme, host and port, or a new one, which may be null if curl
  // cannot make it. The caller owns the result and must pass it to give or clean it up.
  CURL* take(const std::string& key) {
    {
      std::lock_guard lk(mu);
      // Searches from the newest, whose connection is the least likely to have been closed by the
      // server meanwhile.
      for (auto it = idle.rbegin(); it != idle.rend(); ++it)
        if (it->first == key) {
          CURL* h = it->second;
          // A reverse iterator's base points one element further on, so next(it).base() is the
          // forward iterator to the element itself.
          idle.erase(std::next(it).base());
          // Clears the options of the previous request, among them pointers to objects that no
          // longer exist.
          curl_easy_reset(h);  // keeps the live connection
          return h;
        }
    }
    return curl_easy_init();
  }

  // Puts a handle back as the newest. If the key already has 4, its oldest is evicted first, so a
  // fifth leaves 4 again.
  void give(const std::string& key, CURL* h) {
    std::vector<CURL*> drop;
    {
      std::lock_guard lk(mu);
      size_t same = 0;
      for (const auto& e : idle) same += e.first == key;
      if (same >= kIdlePerHost) {
        for (auto it = idle.begin(); it != idle.end(); ++it)
          if (it->first == key) {
            drop.push_back(it->second);
            idle.erase(it);
            break;
          }
      }
      idle.emplace_back(key, h);
      while (idle.size() > kIdleTotal) {
        drop.push_back(idle.front().second);
        idle.pop_front();
      }
    }
    // Done after the lock is released, because cleaning up a handle closes its connection and
    // other requests should not wait for that.
    for (CURL* d : drop) curl_easy_cleanup(d);
  }
};

Client::Client(ClientOptions opts) : Client(std::move(opts), std::make_shared<Transport>()) {}

Client::Client(ClientOptions opts, std::shared_ptr<Transport> t)
    : opts_(std::move(opts)), t_(std::move(t)) {
  // The policy is filled in once here, so Get can call it without checking whether one was set.
  if (!opts_.policy) opts_.policy = publicOnlyPlus(opts_.allowAddresses);
}

Client::~Client() = default;

// Sends one request per loop turn, with its own handle and response, until an answer is not a
// redirect or a rule stops it. All state of the call is local and the pool has its own lock, so
// calls can run in parallel.
Result<GetResponse> Client::Get(const core::Context& ctx, const GetRequest& req) const {
  std::string url = req.url;
  // Captures url by reference, so after a redirect the error names the address being fetched at
  // that moment, not the one first asked for.
  auto urlErr = [&](Err cause) {
    httpc::URLError e;
    e.op = "Get";
    e.url = url;
    e.cause = std::move(cause);
    return Err::Of(std::move(e));
  };
  // Fixed before the loop, so the redirects share one time budget: with 45 s and a first request
  // that took 30 s, the next one gets 15 s.
  const core::SteadyTime deadline = core::SteadyTime::clock::now() + opts_.timeout;
  const std::string agent = "User-Agent: " + userAgent(opts_.makerURL);
  for (int made = 0;; ++made) {
    httpc::URLParts u = httpc::ParseURL(url);
    if (!u.ok || u.host.empty() || (u.scheme != "https" && u.scheme != "http"))
      return urlErr(Err::New("unsupported or malformed address"));
    if (ctx.Done()) return urlErr(ctx.Err());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - core::SteadyTime::clock::now());
    if (auto d = ctx.Deadline()) {
      auto c = std::chrono::duration_cast<std::chrono::milliseconds>(
          *d - core::SteadyTime::clock::now());
      // The earlier of the client's deadline and the context's decides.
      if (c < left) left = c;
    }
    // Must be caught here: curl takes a time-out of 0 to mean no limit.
    if (left.count() < 1) return urlErr(timeoutErr());
    const std::string proxy = proxyFromEnvironment(u);
    // Needed only with a proxy; on a direct connection openSocket checks the target's addresses
    // itself.
    if (!proxy.empty())
      if (kel::Err e = checkTarget(opts_.policy, u)) return urlErr(std::move(e));

    const std::string key = u.scheme + "://" + joinHostPort(lower(u.host), portOf(u));
    CURL* h = t_->take(key);
    if (!h) return urlErr(Err::New("cannot make an HTTP handle"));
    GetResponse resp;
    hop t{&opts_.policy, &ctx, h, req.maxBody, &resp, {}};
    curl_slist* hs = curl_slist_append(nullptr, agent.c_str());
    for (const auto& [k, v] : req.headers) hs = curl_slist_append(hs, (k + ": " + v).c_str());
    // A header name with nothing after the colon tells curl to leave that header out.
    hs = curl_slist_append(hs, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for time-outs, which is not possible in a process with many
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
    // Together with the pool this makes one idle handle stand for at most one open connection, so
    // the pool limits bound the connections too.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    if (t_->share) curl_easy_setopt(h, CURLOPT_SHARE, t_->share);
    // Set even when empty: an empty string switches proxies off, whereas leaving the option alone
    // would let curl read the environment itself.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    if (!opts_.caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, opts_.caFile.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, opts_.caFile.c_str());
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // Progress reporting is off by default, and onProgress would then not be called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The header list, the error buffer and t end with this loop turn while the handle may go to
    // the pool, so the pointers are taken out before the list is freed.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
    curl_slist_free_all(hs);
    // A body cut at the cap is still an answer; its connection is not reused.
    const bool cut = rc == CURLE_WRITE_ERROR && resp.truncated && status > 0;
    // Only a complete transfer leaves the connection in a known state. After an error or a cut
    // body, unread bytes may remain on it, so handle and connection are dropped.
    if (rc == CURLE_OK)
      t_->give(key, h);
    else
      curl_easy_cleanup(h);
    resp.status = static_cast<int>(status);
    if (rc != CURLE_OK && !cut) {
      // The order picks the most telling cause: the ended context, then the guard's refusal, then
      // a time-out or failed lookup, and last curl's own text.
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
        if (Is(ctx.Err(), core::DeadlineExceeded())) return urlErr(timeoutErr());
        return urlErr(ctx.Err());
      }
      if (t.refused) return urlErr(t.refused);
      if (rc == CURLE_OPERATION_TIMEDOUT) return urlErr(timeoutErr());
      if (rc == CURLE_COULDNT_RESOLVE_HOST)
        return urlErr(platform::netx::NewNetError(platform::netx::NetFault::NoSuchHost,
                                                  "lookup " + u.host + ": no such host"));
      // The buffer holds the detailed message but may be empty, in which case the general text for
      // the code is used.
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return urlErr(platform::netx::NewNetError(platform::netx::NetFault::Other, std::move(text)));
    }
    resp.url = url;
    const std::string location = resp.Header("Location");
    if (!isRedirect(resp.status) || location.empty()) return resp;
    // The redirect rule: 5 requests at most, and https only.
    url = httpc::ResolveURL(url, location);
    // made counts from 0, so the redirect in the fifth answer (made 4) stops here. This test comes
    // before the https one and wins when both apply.
    if (made + 1 >= kMostRequests) return urlErr(Err::New("too many redirects"));
    // Applies only to redirect targets; the address the caller gave may be plain http.
    if (lower(httpc::ParseURL(url).scheme) != "https")
      return urlErr(Err::New("the picture moved to an address that is not https"));
  }
}

namespace {
// Takes the options by value, so each client gets its own copy and the base stays as it was.
ClientOptions with(ClientOptions o, std::chrono::milliseconds t) {
  o.timeout = t;
  return o;
}
}  // namespace

// searchClient is declared first in the class and so is built first; the other two take its
// transport. Changing the order of the members would make them read a pointer not yet set.
Clients::Clients(const ClientOptions& base)
    : searchClient(with(base, kSearchTimeout), std::make_shared<Client::Transport>()),
      pictureClient(with(base, kPictureTimeout), searchClient.t_),
      downloadClient(with(base, kPictureTimeout), searchClient.t_) {}

}  // namespace kel::picture
