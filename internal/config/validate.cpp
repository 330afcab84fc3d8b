// The start-up checks of config.yaml, in their fixed order; the first failure wins.
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/config/config.hpp"
#include "internal/config/url.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/iprange.hpp"

namespace kel::config {
namespace {

// Packs the setting's dotted key and the text for the user into one typed error. A caller can
// print the text or get the key back with As<ValidationError>, so the key must name the setting
// that has to be changed.
Err fail(std::string key, std::string message) {
  return Err::Of(ValidationError(std::move(key), std::move(message)));
}

// Both bounds are allowed values: outside(1440, 1, 1440) is false, outside(1441, 1, 1440) is true.
bool outside(int64_t v, int64_t lo, int64_t hi) { return v < lo || v > hi; }

// Changes ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Both split as host:port and their port texts are equal ("8080" and "08080" differ).
bool samePort(std::string_view a, std::string_view b) {
  auto x = detail::SplitHostPort(a);
  auto y = detail::SplitHostPort(b);
  return x && y && x->port == y->port;
}

// An address with a host and the scheme http or https (the parser lowers schemes).
bool webURL(std::string_view raw, detail::URL* out = nullptr) {
  auto u = detail::ParseURL(raw);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) return false;
  if (out != nullptr) *out = std::move(*u);
  return true;
}

// This PC: plain http is only for a test relay here.
bool localHost(std::string_view host) {
  // Expects the host without brackets, as Hostname() returns it; "[::1]" would not match.
  std::string h = lower(host);
  constexpr std::string_view kSuffix = ".localhost";
  // The suffix begins with a dot, so "relay.localhost" matches and "notlocalhost" does not. The
  // size test must come first: for a shorter host the subtraction would wrap and compare would
  // throw.
  return h == "localhost" || h == "127.0.0.1" || h == "::1" ||
         (h.size() >= kSuffix.size() &&
          h.compare(h.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

// ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$: a DNS label of lower-case letters.
bool siteLabel(std::string_view s) {
  // The empty test comes first because front() and back() need at least one character. "a" and
  // "a-1-b" pass, "-north" fails, and 64 letters are one too many.
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// A literal loopback address with a port: "127.0.0.1:8443", "[::1]:8443".
bool loopbackPair(std::string_view s) {
  auto hp = detail::SplitHostPort(s);
  if (!hp || hp->port.empty()) return false;
  for (char c : hp->port)
    if (c < '0' || c > '9') return false;
  // The length is tested before the conversion, since std::stoi throws when a long run of digits
  // does not fit an int. With five digits the value is at most 99999, so the range test can be
  // made: 65536 and 0 are refused.
  if (hp->port.size() > 5 || std::stoi(std::string(hp->port)) > 65535 ||
      std::stoi(std::string(hp->port)) == 0)
    return false;
  auto r = core::ParseIPRange(hp->host);
  if (!r || hp->host.find('/') != std::string_view::npos) return false;
  // Any IPv4 address in 127.x.x.x counts, but for IPv6 all 16 bytes must equal ::1.
  if (r->family == AF_INET) return r->addr[0] == 127;
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(one, one + 16, r->addr);
}

}  // namespace

// An empty Err means the configuration passed. A check may rely on the ones before it, and the
// order decides which message the user sees when several settings are wrong, so moving a check
// changes behaviour.
Err Config::Validate() const {
  if (HTTP.Listen.empty()) return fail("http.listen", "http.listen is required");
  // True when exactly one of the two is set. The key names the empty one: with certFile "c.pem"
  // and no keyFile, "http.keyFile" is reported.
  if (HTTP.CertFile.empty() != HTTP.KeyFile.empty()) {
    return fail(HTTP.CertFile.empty() ? "http.certFile" : "http.keyFile",
                "http.certFile and http.keyFile must be set together");
  }
  // The ports are compared only without a certificate; with one, the same port in both settings is
  // accepted.
  if (!HTTP.TLSListen.empty() && HTTP.CertFile.empty() && samePort(HTTP.Listen, HTTP.TLSListen)) {
    return fail("http.tlsListen", "http.listen and http.tlsListen must use different ports");
  }
  // Either a TLS listener or a certificate is enough to redirect to.
  if (HTTP.RedirectToHTTPS && HTTP.TLSListen.empty() && HTTP.CertFile.empty()) {
    return fail("http.redirectToHttps", "http.redirectToHttps needs http.tlsListen");
  }
  if (Database.URL.empty()) return fail("database.url", "database.url is required");

  // While remote access is off, nothing in its block is examined, so leftover values do not stop a
  // start.
  if (RemoteAccess.Enabled) {
    detail::URL relay;
    if (!webURL(RemoteAccess.Relay, &relay)) {
      return fail("remoteAccess.relay",
                  "remoteAccess.relay must be the relay's address, like "
                  "https://relay.example.com");
    }
    if (relay.scheme == "http" && !localHost(relay.Hostname())) {
      return fail("remoteAccess.relay",
                  "remoteAccess.relay must use https:// (http:// only for a test relay on this "
                  "PC)");
    }
    if (!siteLabel(RemoteAccess.Site)) {
      return fail("remoteAccess.site",
                  "remoteAccess.site must be lowercase letters, digits and dashes, like "
                  "north-plant");
    }
    // Sizes here and in the other secret checks are bytes, not characters.
    if (RemoteAccess.Key.size() < 32) {
      return fail("remoteAccess.key",
                  "remoteAccess.key is missing or too short: copy it from tolvane-relay add-site");
    }
    // The proxy is optional: empty means none, anything else must be a full http or https address.
    if (!RemoteAccess.Proxy.empty() && !webURL(RemoteAccess.Proxy)) {
      return fail("remoteAccess.proxy",
                  "remoteAccess.proxy must be the proxy's address, like "
                  "http://proxy.example.com:8080");
    }
  }

  if (Auth.JWTSecret.size() < 32) {
    return fail("auth.jwtSecret", "auth.jwtSecret must be at least 32 characters");
  }
  if (outside(Auth.IdleMinutes, 1, 1440)) {
    return fail("auth.idleMinutes", "auth.idleMinutes must be 1-1440");
  }
  if (OPCUAServer.Enabled && outside(OPCUAServer.Port, 1, 65535)) {
    return fail("opcuaServer.port", "opcuaServer.port must be 1-65535");
  }
  if (OPCUAServer.Enabled && OPCUAServer.Security != "encrypted" &&
      OPCUAServer.Security != "none") {
    return fail("opcuaServer.security", "opcuaServer.security must be encrypted or none");
  }
  if (IEC104.Enabled && outside(IEC104.CommonAddress, 1, 65534)) {
    return fail("iec104Server.commonAddress", "iec104Server.commonAddress must be 1-65534");
  }
  // This list and the next are checked even when their feature is off. The index in the key counts
  // from 0, so a bad third entry is reported as [2].
  for (size_t i = 0; i < IEC104.AllowedMasters.size(); ++i) {
    if (!core::ParseIPRange(IEC104.AllowedMasters[i])) {
      const std::string key = fmt::format("iec104Server.allowedMasters[{}]", i);
      return fail(key, key + " is not an IP address or range");
    }
  }
  for (size_t i = 0; i < Pictures.AllowAddresses.size(); ++i) {
    if (!loopbackPair(Pictures.AllowAddresses[i])) {
      const std::string key = fmt::format("pictures.allowAddresses[{}]", i);
      return fail(key, key + " must be a loopback address with a port (127.0.0.1:8443)");
    }
  }
  // The write limits hold whether or not writes are enabled.
  if (outside(Writes.MaxPerUserPerSec, 1, 1000)) {
    return fail("writes.maxPerUserPerSec", "writes.maxPerUserPerSec must be 1-1000");
  }
  if (outside(Writes.MaxPerTagPerSec, 1, 100)) {
    return fail("writes.maxPerTagPerSec", "writes.maxPerTagPerSec must be 1-100");
  }
  if (outside(Writes.MomentaryHeartbeatTimeoutMs, 300, 5000)) {
    return fail("writes.momentaryHeartbeatTimeoutMs",
                "writes.momentaryHeartbeatTimeoutMs must be 300-5000");
  }
  if (outside(Writes.MomentaryMaxHoldMs, 1000, 60000)) {
    return fail("writes.momentaryMaxHoldMs",
                "writes.momentaryMaxHoldMs must be 1000-60000 (at most 60 s)");
  }
  // The redundancy rules run here, before the logging level, and their error is passed on with its
  // own key.
  if (Err e = Redundancy.Validate()) return e;
  // Lowered for the comparison only; "WARN" passes and stays as written. The message quotes the
  // original text, so a line break in it shows as \n.
  std::string level = lower(Logging.Level);
  if (level != "debug" && level != "info" && level != "warn" && level != "error") {
    return fail("logging.level", fmt::format("logging.level {} must be debug, info, warn or error",
                                             core::Quote(Logging.Level)));
  }
  return {};
}

// Returns success at once while the block is off, so its other fields may hold anything then.
Err RedundancyConfig::Validate() const {
  if (!Enabled) return {};
  if (ServerName.empty()) {
    return fail("redundancy.serverName", "redundancy.serverName is required");
  }
  if (PartnerURLs.empty() || PartnerURLs.size() > 2) {
    return fail("redundancy.partnerURLs",
                "redundancy.partnerURLs must list the partner on the plant LAN and, optionally, "
                "on the sync link");
  }
  if (Secret.size() < 32) {
    return fail("redundancy.secret", "redundancy.secret must be at least 32 characters");
  }
  if (ReplicationPassword.empty()) {
    return fail("redundancy.replicationPassword", "redundancy.replicationPassword is required");
  }
  if (outside(HeartbeatMs, 200, 5000)) {
    return fail("redundancy.heartbeatMs", "redundancy.heartbeatMs must be 200-5000");
  }
  if (outside(FailoverTimeoutMs, 2000, 60000)) {
    return fail("redundancy.failoverTimeoutMs", "redundancy.failoverTimeoutMs must be 2000-60000");
  }
  // Both values passed their range checks above, so the product is at most 15000 and cannot
  // overflow. A heartbeat of 1000 needs a timeout of 3000 or more. The two range checks must stay
  // ahead of this one.
  if (FailoverTimeoutMs < 3 * HeartbeatMs) {
    return fail("redundancy.failoverTimeoutMs",
                "redundancy.failoverTimeoutMs must be at least 3 heartbeats");
  }
  // Runs after the count check, so there are one or two addresses. The key carries the index and
  // the message the quoted address.
  for (size_t i = 0; i < PartnerURLs.size(); ++i) {
    if (!webURL(PartnerURLs[i])) {
      return fail(fmt::format("redundancy.partnerURLs[{}]", i),
                  fmt::format("redundancy.partnerURLs: {} is not an http(s) address",
                              core::Quote(PartnerURLs[i])));
    }
  }
  return {};
}

}  // namespace kel::config
