// libcurl easy handles: one per request for Do, kept and reused (with their live
// connections) by a Client; a progress callback ends the transfer when the caller's
// context ends.
#include "internal/httpc/httpc.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/platform/netx/netx.hpp"

namespace kel::httpc {
namespace {

// libcurl's global setup has to be done before any handle is made; call_once also holds back other
// threads until it has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower on a negative char is undefined.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives the method as it opens an error text: "GET" becomes "Get", "DELETE" becomes "Delete".
std::string goMethod(std::string_view m) {
  std::string s;
  for (size_t i = 0; i < m.size(); ++i)
    s += static_cast<char>(i ? std::tolower(static_cast<unsigned char>(m[i]))
                             : std::toupper(static_cast<unsigned char>(m[i])));
  return s;
}

// State the callbacks share with perform. It lives on perform's stack and is reached through raw
// pointers set on the handle, so it is valid only during that call.
struct transfer {
  const Request* req;
  const core::Context* ctx;
  Response* resp;
  CURL* h = nullptr;
  bool capped = false;
  bool dropNon200 = false;  // bodies of other statuses are read up to 64 KiB and dropped
  size_t dropped = 0;
  bool headerDone = false;
  bool headerTimedOut = false;
  std::chrono::milliseconds headerTimeout{0};
  core::SteadyTime started{};
};

constexpr size_t kDropLimit = 64 * 1024;

// Takes one chunk of the body. Returning anything but len makes curl stop with CURLE_WRITE_ERROR,
// which perform still turns into an answer once a status is known. A request with onData gets the
// chunks directly, so neither the drop limit nor maxBody applies to it.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<transfer*>(ud);
  const size_t len = size * n;
  if (t->req->onData) {
    long status = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
    return t->req->onData(static_cast<int>(status), std::string_view(p, len)) ? len : 0;
  }
  if (t->dropNon200) {
    long status = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      t->dropped += len;
      return t->dropped > kDropLimit ? 0 : len;
    }
  }
  // The inner min keeps the unsigned subtraction from wrapping. With maxBody 100 and 80 bytes
  // held, a chunk of 50 leaves room for 20: those are kept and the transfer ends. A body of
  // exactly maxBody bytes is not cut.
  const size_t room = t->req->maxBody - std::min(t->req->maxBody, t->resp->body.size());
  if (len > room) {
    t->resp->body.append(p, room);
    t->capped = true;
    return 0;  // stop reading: the rest is never taken in
  }
  t->resp->body.append(p, len);
  return len;
}

// curl hands over one header line per call, line end included and without a terminating zero,
// hence the view with an explicit length.
size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<transfer*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a 100 Continue comes before the real answer
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
    // The blank line after a 1xx block does not count, so the header timeout keeps running until
    // the final answer's headers are in.
    if (status >= 200) t->headerDone = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
    v.remove_suffix(1);
  // Headers past the 200th are dropped, but the transfer goes on.
  if (t->resp->headers.size() < 200)
    t->resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  return size * n;
}

// A non-zero return makes curl end with CURLE_ABORTED_BY_CALLBACK. Cancellation therefore takes
// effect at curl's next call of this function, not at once. The header timeout counts from before
// the connection is made, so connecting uses it up as well.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(ud);
  if (t->ctx->Done()) return 1;
  if (t->headerTimeout.count() > 0 && !t->headerDone &&
      core::SteadyTime::clock::now() - t->started > t->headerTimeout) {
    t->headerTimedOut = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Returns the first match, ignoring case; a missing header and an empty one both give an empty
// string.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return {};
}

std::string URLError::Text() const { return op + " \"" + url + "\": " + cause.Text(); }

namespace {

// Other TLS failures, such as a failed handshake (CURLE_SSL_CONNECT_ERROR), do not count as
// certificate errors.
bool certificateCode(CURLcode rc) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// One request on the handle h (fresh or reset); the handle stays with the caller.
Result<Response> perform(CURL* h, const core::Context& ctx, const Request& req,
                         const ClientOptions& opts, bool dropNon200) {
  const std::string& caFile = opts.caFile;
  // Failures below leave through this wrapper, which is how IsCertificateError can find the flag
  // in the error.
  auto urlErr = [&](Err cause, bool cert = false) {
    URLError e;
    e.op = goMethod(req.method);
    e.url = req.url;
    e.cause = std::move(cause);
    e.Certificate = cert;
    return Err::Of(std::move(e));
  };
  URLParts u = ParseURL(req.url);
  if (!u.ok || (u.scheme != "http" && u.scheme != "https"))
    return urlErr(Err::New("unsupported or malformed address"));
  // A context that has already ended fails here, before anything is sent.
  if (ctx.Done()) return urlErr(ctx.Err());
  Response resp;
  transfer t{&req, &ctx, &resp, h};
  t.dropNon200 = dropNon200;
  t.headerTimeout = opts.headerTimeout;
  t.started = core::SteadyTime::clock::now();
  curl_slist* hs = nullptr;
  for (const auto& [k, v] : req.headers) hs = curl_slist_append(hs, (k + ": " + v).c_str());
  // A header name without a value removes curl's own header: otherwise curl may send Expect:
  // 100-continue with a larger body and wait for the go-ahead.
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary 3xx answer for the caller to handle.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (opts.direct) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (opts.insecureLoopback && u.scheme == "https" &&
      (u.host == "localhost" || u.host == "::1" || u.host.rfind("127.", 0) == 0)) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so req.body must stay unchanged until the transfer
    // ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // Replaces only the method word; the request is otherwise built like a POST.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // The shorter of the request's timeout and the time left in the context wins: 30 s with a
  // deadline 12 s away gives 12 s. Zero means no limit to curl, so a deadline just passed is
  // raised to 1 ms.
  std::chrono::milliseconds limit = req.timeout;
  if (auto d = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*d - core::SteadyTime::clock::now());
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    if (limit.count() == 0 || left < limit) limit = left;
  }
  if (limit.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Without this curl never calls onProgress, and neither cancellation nor the header timeout
  // would work.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long osErr = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
  // curl does not copy the list, so it can be freed only after the transfer. The handle may go
  // back to a pool, so its pointers to the list and to the local error buffer are cleared as well.
  curl_slist_free_all(hs);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  resp.status = static_cast<int>(status);
  // A reply cut at the cap, or a stream its reader ended, is still an answer.
  if (rc == CURLE_WRITE_ERROR && status > 0) return resp;
  if (rc != CURLE_OK) {
    // Both reasons for stopping in onProgress arrive as the same code; the context is asked first
    // and wins if both hold. A context deadline that curl's own timer catches comes out as the
    // timeout below instead.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return urlErr(ctx.Err());
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.headerTimedOut)
      return urlErr(platform::netx::NewNetError(platform::netx::NetFault::Timeout,
                                                "timeout awaiting response headers"));
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return urlErr(
          platform::netx::NewNetError(platform::netx::NetFault::Timeout,
                                      "context deadline exceeded (Client.Timeout exceeded)"));
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_COULDNT_RESOLVE_HOST)
      return urlErr(platform::netx::NewNetError(platform::netx::NetFault::NoSuchHost,
                                                "lookup " + u.host + ": no such host"));
    platform::netx::NetFault fault = platform::netx::NetFault::Other;
    // The system error number is consulted only for a failed connection; other failures stay Other
    // and keep curl's text.
    if (rc == CURLE_COULDNT_CONNECT && osErr != 0) {
      fault = platform::netx::NetFaultOfErrno(static_cast<int>(osErr));
      if (fault == platform::netx::NetFault::Refused) text = "connect: connection refused";
    }
    return urlErr(platform::netx::NewNetError(fault, std::move(text)), certificateCode(rc));
  }
  return resp;
}

}  // namespace

// Uses default options and a handle of its own, so no connection survives the call and bodies of
// error statuses are kept.
Result<Response> Do(const core::Context& ctx, const Request& req) {
  globalInit();
  CURL* h = curl_easy_init();
  if (!h) return Err::New("cannot make an HTTP handle");
  auto r = perform(h, ctx, req, ClientOptions{}, false);
  curl_easy_cleanup(h);
  return r;
}

bool IsCertificateError(const Err& err) {
  const auto* u = As<URLError>(err);
  return u && u->Certificate;
}

// The mutex guards only the idle list. A handle in use is not in the list and belongs to the call
// that took it, so no two threads share one. The list has no upper bound: it can grow to the
// highest number of calls that ran at once.
struct Client::pool {
  std::mutex mu;
  std::vector<CURL*> idle;
};

Client::Client(ClientOptions opts) : opts_(std::move(opts)), pool_(std::make_unique<pool>()) {
  globalInit();
}

// Frees idle handles only, and a running Do still needs the pool to return its handle, so calls
// must have finished before this.
Client::~Client() { CloseIdle(); }

void Client::CloseIdle() {
  std::vector<CURL*> hs;
  {
    std::lock_guard lk(pool_->mu);
    // The handles are taken out under the lock and closed after it, so closing connections does
    // not block other calls. Handles in use at this moment return to the pool later and stay open.
    hs.swap(pool_->idle);
  }
  for (CURL* h : hs) curl_easy_cleanup(h);
}

Result<Response> Client::Do(const core::Context& ctx, const Request& req) {
  CURL* h = nullptr;
  {
    std::lock_guard lk(pool_->mu);
    if (!pool_->idle.empty()) {
      // The handle returned last is taken first; its connection is the least likely to have gone
      // stale.
      h = pool_->idle.back();
      pool_->idle.pop_back();
    }
  }
  if (h)
    curl_easy_reset(h);  // keeps the handle's live connection
  else
    h = curl_easy_init();
  if (!h) return Err::New("cannot make an HTTP handle");
  Request r = req;
  // The client's timeout fills in a missing one and caps a longer one: with 10 s on the client, a
  // request's 30 s becomes 10 s and its 5 s stays. Zero on both leaves only the context's
  // deadline.
  if (r.timeout.count() == 0 || (opts_.timeout.count() > 0 && opts_.timeout < r.timeout))
    r.timeout = opts_.timeout;
  auto out = perform(h, ctx, r, opts_, !opts_.keepErrorBodies);
  // The handle goes back after a failure too. Its callback pointers now refer to a finished call,
  // so the reset when it is next taken is essential.
  std::lock_guard lk(pool_->mu);
  pool_->idle.push_back(h);
  return out;
}

std::string URLParts::HostPort() const {
  // A colon in the host means IPv6, which needs its brackets back: ::1 with port 8080 gives
  // [::1]:8080.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

// Sets ok only at the very end. An early return can leave some fields filled, so callers must test
// ok before using them.
URLParts ParseURL(std::string_view s) {
  URLParts u;
  for (char ch : s)
    if (static_cast<unsigned char>(ch) < 0x21 || ch == 0x7f) return u;
  size_t colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return u;
  for (size_t i = 0; i < colon; ++i) {
    char ch = s[i];
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
      return u;
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  std::string_view rest = s.substr(colon + 3);
  // The authority is cut off first, so an @ or a colon in the path or query is not taken for
  // userinfo or a port.
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    u.hasUserinfo = true;
    u.userinfo = auth.substr(0, at);
    auth = auth.substr(at + 1);
  }
  // Brackets separate the colons of an IPv6 address from the one before the port; the host is
  // stored without them.
  if (auth.starts_with("[")) {
    size_t rb = auth.find(']');
    if (rb == std::string_view::npos) return u;
    u.host = auth.substr(1, rb - 1);
    std::string_view after = auth.substr(rb + 1);
    if (!after.empty()) {
      if (after[0] != ':') return u;
      u.port = after.substr(1);
    }
  } else {
    size_t pc = auth.rfind(':');
    u.host = auth.substr(0, pc);
    if (pc != std::string_view::npos) u.port = auth.substr(pc + 1);
  }
  // An empty port passes, so "host:" is accepted like "host".
  for (char ch : u.port)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return u;
  // The fragment goes before the query, because a question mark after # belongs to it:
  // "/a?x=1#b?c" gives path /a, query x=1 and fragment b?c.
  if (size_t f = rest.find('#'); f != std::string_view::npos) {
    u.fragment = rest.substr(f + 1);
    u.hasFragment = true;
    rest = rest.substr(0, f);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  u.path = rest;
  u.ok = true;
  return u;
}

// An absolute ref is returned as it is, and so is any ref when the base does not parse. The base's
// userinfo is not carried over.
std::string ResolveURL(std::string_view base, std::string_view ref) {
  URLParts r = ParseURL(ref);
  if (r.ok) return std::string(ref);
  URLParts b = ParseURL(base);
  if (!b.ok) return std::string(ref);
  std::string origin = b.scheme + "://" + b.HostPort();
  // Must be tested before the single slash, which would match too and treat the host as a path.
  if (ref.starts_with("//")) return b.scheme + ":" + std::string(ref);
  if (ref.starts_with("/")) return origin + std::string(ref);
  // Keeps the path up to its last slash: base path /a/b with ref c gives /a/c. Without a slash
  // rfind + 1 wraps to 0, and the empty directory becomes "/".
  std::string dir = b.path.substr(0, b.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + std::string(ref);
}

}  // namespace kel::httpc
