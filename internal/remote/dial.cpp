// Dialling the relay: proxy choice, CONNECT, TLS and the WebSocket upgrade. The steps
// are blocking calls on the caller's thread under one watchdog for the whole dial, which
// shuts the socket down when the time is up or the context ends.
#include "internal/remote/dial.hpp"
#include "internal/core/gofmt.hpp"

#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/core/base64.hpp"
#include "internal/remote/anystream.hpp"
#include "internal/remote/wstransport.hpp"

namespace kel::remote {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

std::string RelayAnswer::Text() const {
  return "the relay answered " + std::to_string(status) + " " + reason;
}

namespace {

// What parseTarget made of an address: host has no brackets around an IPv6 address, and port is
// filled in from the scheme. proxyConnect uses userinfo only as a sign that there are credentials.
struct Target {
  std::string scheme, host, port, path, userinfo;
};

// http or https with a host; false otherwise.
bool parseTarget(std::string_view text, Target& t) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return false;
  t.scheme = std::string(u->scheme());
  if (t.scheme != "http" && t.scheme != "https") return false;
  t.host = std::string(u->host_address());
  if (t.host.empty()) return false;
  t.port = u->has_port() ? std::string(u->port()) : (t.scheme == "https" ? "443" : "80");
  t.path = std::string(u->encoded_path());
  t.userinfo = u->has_userinfo() ? std::string(u->userinfo()) : std::string();
  return true;
}

bool loopbackHost(std::string_view h) {
  if (h == "localhost" || h == "::1" || h.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto a = net::ip::make_address(std::string(h), ec);
  return !ec && a.is_loopback();
}

// An empty variable counts as unset, so the search goes on from a to b.
std::string env(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v && *v) return v;
  if (const char* v = std::getenv(b); v && *v) return v;
  return {};
}

// Whether NO_PROXY exempts host: "*", a name, or a domain suffix with or without its dot.
bool noProxy(std::string_view host) {
  // With "intra.corp, .example.com:8080" and host "relay.example.com", the second entry is trimmed
  // to "example.com"; it matches because the host ends with it and the character before is a dot.
  // "badexample.com" fails that last test. An empty list gives one empty entry, which exempts no
  // host.
  std::string list = env("NO_PROXY", "no_proxy");
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string_view e = std::string_view(list).substr(pos, end - pos);
    while (!e.empty() && e.front() == ' ') e.remove_prefix(1);
    while (!e.empty() && e.back() == ' ') e.remove_suffix(1);
    // One colon marks a port, which is cut off and not compared; with two or more the entry is a
    // bare IPv6 address and stays whole.
    if (auto c = e.rfind(':');
        c != std::string_view::npos && e.find(']') == std::string_view::npos && e.find(':') == c)
      e = e.substr(0, c);
    if (!e.empty() && e.front() == '.') e.remove_prefix(1);
    if (e == "*" || e == host ||
        (!e.empty() && host.size() > e.size() && host.ends_with(e) &&
         host[host.size() - e.size() - 1] == '.'))
      return true;
    pos = end + 1;
  }
  return false;
}

std::string hostPort(const Target& t) {
  bool v6 = t.host.find(':') != std::string::npos;
  return (v6 ? "[" + t.host + "]" : t.host) + ":" + t.port;
}

// Shuts the socket down when the dial's time on the clock is up or the context ends.
// Once connected it holds a duplicate of the socket's descriptor, so the cut reaches
// every later step (TLS, CONNECT, upgrade) whichever stream object the socket has moved
// into.
class Watchdog {
 public:
  // The thread sleeps on the given clock, which must outlive this object. A full sleep means the
  // time is up. An early wake comes from the caller's context or from the destructor, and done_
  // tells the two apart.
  Watchdog(tcp::socket& s, const core::Context& ctx, const core::Clock& clock,
           std::chrono::milliseconds d)
      : sock_(&s) {
    auto [wctx, stop] = core::WithCancel(ctx);
    stop_ = stop;
    th_ = std::thread([this, wctx = wctx, &clock, d] {
      if (clock.Sleep(wctx, d))
        cut(true);
      else if (!done_)
        cut(false);  // the caller's context ended
    });
  }
  // done_ is set before the thread is woken, or the end of a successful dial would look like a
  // cancelled context and shut down the connection just handed over. The join comes before the
  // close so that cut cannot use a descriptor number already given back. Closing the duplicate
  // leaves the connection open.
  ~Watchdog() {
    done_ = true;
    stop_();
    th_.join();
    if (held_ >= 0) ::close(held_);
  }
  // A cut that came earlier found no duplicate, so it is repeated here. cut sets cut_ before it
  // takes the lock, so whichever of the two locks second sees what the other left.
  void Hold(int fd) {
    std::lock_guard lock(mu_);
    held_ = ::dup(fd);
    if (cut_ && held_ >= 0) ::shutdown(held_, SHUT_RDWR);
  }
  bool TimedOut() const { return timedOut_; }
  bool Cut() const { return cut_; }

 private:
  // The first call wins. A shutdown, unlike a close, makes a blocked read or write return and
  // leaves the descriptor to its owner.
  void cut(bool timeout) {
    if (cut_.exchange(true)) return;
    timedOut_ = timeout;
    std::lock_guard lock(mu_);
    if (held_ >= 0)
      ::shutdown(held_, SHUT_RDWR);
    else if (sock_->is_open())
      ::shutdown(sock_->native_handle(), SHUT_RDWR);
  }
  tcp::socket* sock_;
  std::mutex mu_;
  int held_ = -1;
  std::atomic<bool> cut_{false}, timedOut_{false}, done_{false};
  core::CancelFunc stop_;
  std::thread th_;
};

// The WebSocket upgrade over s, a plain or TLS stream to the relay.
Result<std::unique_ptr<platform::mux::Transport>> upgrade(AnyStream s, const Target& relay,
                                                          const DialRequest& r,
                                                          std::shared_ptr<void> keep) {
  websocket::stream<AnyStream> ws(std::move(s));
  // An address ending in slashes gives the same path as one without: "/base//" becomes
  // "/base/_relay/connect" and "/" becomes "/_relay/connect".
  std::string path = relay.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/_relay/connect";
  std::string bearer = "Bearer " + r.key;
  std::string site = r.site;
  // ws stores the decorator and lives on inside the transport, so it holds copies of the strings
  // and no reference to r.
  ws.set_option(websocket::stream_base::decorator([bearer, site](websocket::request_type& req) {
    req.set(http::field::authorization, bearer);
    req.set("X-Relay-Site", site);
  }));
  websocket::response_type res;
  boost::system::error_code ec;
  ws.handshake(res, hostPort(relay), path, ec);
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101)
      return kel::Err::Of(RelayAnswer(res.result_int(), std::string(res.reason())));
    return kel::Err::Newf("relay handshake: {}", ec.message());
  }
  return std::unique_ptr<platform::mux::Transport>(
      new WsTransport<websocket::stream<AnyStream>>(std::move(ws), std::move(keep)));
}

using Fail = std::function<kel::Err(std::string_view, const boost::system::error_code&)>;
using TLS = ssl::stream<AnyStream>;

// A TLS client handshake over lower, verified for host: the proxy's, or the relay's
// (inside the proxy's when both).
Result<AnyStream> startTLS(AnyStream lower, ssl::context& ctx, const std::string& host,
                           const std::string& step, const Fail& fail) {
  TLS s(std::move(lower), ctx);
  // Two checks work together: ctx verifies the chain, and the callback compares the certificate's
  // name with host. The name also goes out in the handshake, so that a server with several
  // certificates can choose.
  SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
  s.set_verify_callback(ssl::host_name_verification(host));
  boost::system::error_code ec;
  s.handshake(ssl::stream_base::client, ec);
  if (!ec) return AnyStream::Of(std::move(s));
  // The certificate's fault in words, when that is why.
  if (long v = SSL_get_verify_result(s.native_handle()); v == X509_V_ERR_UNSPECIFIED)
    return kel::Err::Newf("{}: the certificate is not for {}", step, host);
  else if (v != X509_V_OK)
    return kel::Err::Newf("{}: certificate not trusted: {}", step,
                          X509_verify_cert_error_string(v));
  // The verify result is still X509_V_OK when the connection broke before a certificate came, so a
  // cut by the watchdog ends here and fail names the time-out or the context.
  return fail(step, ec);
}

// CONNECT host:port through the proxy on s; a 2xx answer lets the relay's bytes through.
kel::Err proxyConnect(AnyStream& s, const Target& relay, std::string_view proxyURL,
                      const Target& proxy, const std::string& proxyText, const Fail& fail) {
  std::string req = "CONNECT " + hostPort(relay) + " HTTP/1.1\r\nHost: " + hostPort(relay) + "\r\n";
  if (!proxy.userinfo.empty()) {
    std::string decoded;
    auto u = boost::urls::parse_uri(proxyURL);
    if (u) decoded = std::string(u->user()) + ":" + std::string(u->password());
    std::string b64 = core::Base64Encode(decoded);
    // Four bytes such as "a:bc" encode to six characters and get (4 - 2) % 4 = 2 signs; the outer
    // % 4 turns the 4 for a full group into 0.
    b64.append((4 - b64.size() % 4) % 4, '=');  // Basic wants the padded form
    req += "Proxy-Authorization: Basic " + b64 + "\r\n";
  }
  req += "\r\n";
  boost::system::error_code ec;
  net::write(s, net::buffer(req), ec);
  if (ec) return fail("proxy " + proxyText, ec);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> p;
  // An answer to CONNECT has no body, whatever length it states; past the header the bytes belong
  // to the tunnel.
  p.skip(true);
  http::read_header(s, buf, p, ec);
  if (ec) return fail("proxy " + proxyText, ec);
  unsigned st = p.get().result_int();
  if (st < 200 || st > 299)
    return kel::Err::Newf("proxy {} answered {} {}", proxyText, st, std::string(p.get().reason()));
  return {};
}

}  // namespace

std::string WithoutUserInfo(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u || !u->has_userinfo()) return std::string(address);
  boost::urls::url copy(*u);
  copy.remove_userinfo();
  return std::string(copy.buffer());
}

Result<std::unique_ptr<platform::mux::Transport>> Dial(const core::Context& ctx,
                                                       net::io_context& ioc, const DialRequest& r) {
  Target relay;
  std::string relayText = WithoutUserInfo(r.relay);
  if (!parseTarget(r.relay, relay))
    return kel::Err::Newf("relay address {} unusable", core::Quote(relayText));
  if (relay.scheme == "http" && !loopbackHost(relay.host))
    return kel::Err::New("plain http is allowed only for a relay on this PC");

  // The configured proxy when it parses, else the environment's (never for this PC).
  Target proxy;
  std::string proxyURL = r.proxy;
  bool viaProxy = parseTarget(proxyURL, proxy);
  // A proxy from the request is used even for a relay on this PC or one in NO_PROXY; those
  // exemptions apply to the environment's proxy only. The relay's scheme picks the variable, not
  // the proxy's.
  if (!viaProxy && !loopbackHost(relay.host) && !noProxy(relay.host)) {
    proxyURL = relay.scheme == "https" ? env("HTTPS_PROXY", "https_proxy")
                                       : env("HTTP_PROXY", "http_proxy");
    viaProxy = !proxyURL.empty() && parseTarget(proxyURL, proxy);
  }
  std::string proxyText = viaProxy ? WithoutUserInfo(proxy.scheme + "://" + hostPort(proxy)) : "";

  // Through a proxy only the proxy's name is resolved here; the relay's goes into CONNECT as text.
  const Target& first = viaProxy ? proxy : relay;
  tcp::socket sock(ioc);
  // Declared after sock, so its thread is joined before the socket it points at is destroyed.
  Watchdog dog(sock, ctx, r.clock ? *r.clock : core::RealClock(), r.timeout);
  // A cut shows up in the blocked call as an ordinary socket error, so the context and the
  // watchdog are asked before ec is believed.
  Fail fail = [&](std::string_view step, const boost::system::error_code& ec) -> kel::Err {
    if (ctx.Done()) return ctx.Err();
    if (dog.TimedOut()) return kel::Err::Newf("{}: timed out", step);
    return kel::Err::Newf("{}: {}", step, ec.message());
  };
  boost::system::error_code ec;
  tcp::resolver res(ioc);
  auto eps = res.resolve(first.host, first.port, ec);
  if (ec) return fail("resolve " + first.host, ec);
  net::connect(sock, eps, ec);
  if (ec) return fail(viaProxy ? "connect to proxy " + proxyText : "connect to " + relayText, ec);
  sock.set_option(tcp::no_delay(true), ec);
  // Must come before sock is moved into the stream below, after which the watchdog's pointer leads
  // to an empty socket.
  dog.Hold(sock.native_handle());

  // One verifying context for the proxy's TLS and the relay's, kept with the transport.
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_default_verify_paths(ec);
  if (!r.extraCAPEM.empty()) {
    tls->add_certificate_authority(net::buffer(r.extraCAPEM), ec);
    if (ec) return kel::Err::Newf("the extra CA: {}", ec.message());
  }
  tls->set_verify_mode(ssl::verify_peer);

  AnyStream lower = AnyStream::Of(std::move(sock));
  if (viaProxy && proxy.scheme == "https") {
    auto inner = startTLS(std::move(lower), *tls, proxy.host, "tls to proxy " + proxyText, fail);
    if (!inner) return inner.err();
    lower = std::move(*inner);
  }
  if (viaProxy)
    if (kel::Err e = proxyConnect(lower, relay, proxyURL, proxy, proxyText, fail)) return e;
  if (relay.scheme == "https") {
    auto inner = startTLS(std::move(lower), *tls, relay.host, "tls to " + relayText, fail);
    if (!inner) return inner.err();
    lower = std::move(*inner);
  }
  auto t = upgrade(std::move(lower), relay, r, tls);
  // upgrade words its own errors and knows nothing of the watchdog, so after a cut its error is
  // replaced by the context's or the time-out.
  if (!t && dog.Cut()) return fail("relay " + relayText, {});
  return t;
}

}  // namespace kel::remote
