/*
 * Tests Config::Validate by starting from one configuration that passes, changing it through a
 * small function and checking the outcome. One table breaks a single rule per row and expects the
 * exact text and key of the error. A second table holds values on the edge of a range and blocks
 * that are switched off, which must pass. The last test breaks several rules at once to pin down
 * the order of the checks. Each table row gets a new configuration, so rows do not affect one
 * another.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/config/config.hpp"

namespace kel::config {
namespace {

// A configuration that passes every check, with the optional blocks switched on so
// that their rules are reached.
Config valid() {
  // Settings not touched below come from Generate(), and several rows depend on them: the HTTP
  // listener uses port text "8080", a TLS listener is set, and no certificate is configured.
  Config c = Generate();
  // Filled by position: enabled, relay, site, key, proxy. The key has exactly the 32 characters
  // required, so this also tests the lower limit; the empty proxy means none.
  c.RemoteAccess = {true, "https://relay.example.com", "north-plant", std::string(32, 'k'), ""};
  c.OPCUAServer.Enabled = true;
  c.IEC104.Enabled = true;
  // Heartbeat and failover timeout stay as generated. The row that sets the heartbeat to 2000
  // expects the "3 heartbeats" message, so the generated timeout must be at least 2000 and below
  // 6000.
  c.Redundancy.Enabled = true;
  c.Redundancy.ServerName = "A";
  c.Redundancy.PartnerURLs = {"http://10.0.0.2:8080"};
  // Exactly the shortest length allowed; the failing row uses 31.
  c.Redundancy.Secret = std::string(32, 's');
  c.Redundancy.ReplicationPassword = "r";
  return c;
}

using Mutate = std::function<void(Config&)>;

TEST(Validate, ValidConfigPasses) {
  // Err converts to true when it holds a failure, so EXPECT_FALSE means that the checks passed.
  EXPECT_FALSE(valid().Validate());
  EXPECT_FALSE(Generate().Validate());  // a first start passes with the optional blocks off
}

// The values lie just outside the limits where there is a range, such as 0 and 1441 for 1-1440, or
// 31 characters for 32. A change must leave every earlier check satisfied, otherwise the row would
// report the earlier rule. Texts are compared in full, so rewording a message in Validate means
// changing its row here.
TEST(Validate, EachRuleWithItsMessageAndKey) {
  struct Case {
    Mutate mutate;
    // For a certificate pair the key is the missing half, not the one the row sets.
    const char* key;
    std::string msg;
  } cases[] = {
      {[](Config& c) { c.HTTP.Listen = ""; }, "http.listen", "http.listen is required"},
      {[](Config& c) { c.HTTP.CertFile = "c.pem"; }, "http.keyFile",
       "http.certFile and http.keyFile must be set together"},
      {[](Config& c) { c.HTTP.KeyFile = "k.pem"; }, "http.certFile",
       "http.certFile and http.keyFile must be set together"},
      {[](Config& c) { c.HTTP.TLSListen = ":8080"; }, "http.tlsListen",
       "http.listen and http.tlsListen must use different ports"},
      {[](Config& c) {
         // The generated TLS listener has to be cleared first; with it in place the redirect would
         // be valid.
         c.HTTP.TLSListen = "";
         c.HTTP.RedirectToHTTPS = true;
       },
       "http.redirectToHttps", "http.redirectToHttps needs http.tlsListen"},
      {[](Config& c) { c.Database.URL = ""; }, "database.url", "database.url is required"},
      {[](Config& c) { c.RemoteAccess.Relay = "relay.example.com"; }, "remoteAccess.relay",
       "remoteAccess.relay must be the relay's address, like https://relay.example.com"},
      {[](Config& c) { c.RemoteAccess.Relay = "ftp://relay.example.com"; }, "remoteAccess.relay",
       "remoteAccess.relay must be the relay's address, like https://relay.example.com"},
      {[](Config& c) { c.RemoteAccess.Relay = "https://"; }, "remoteAccess.relay",
       "remoteAccess.relay must be the relay's address, like https://relay.example.com"},
      {[](Config& c) { c.RemoteAccess.Relay = "https://bad host"; }, "remoteAccess.relay",
       "remoteAccess.relay must be the relay's address, like https://relay.example.com"},
      {[](Config& c) { c.RemoteAccess.Relay = "http://10.0.0.5"; }, "remoteAccess.relay",
       "remoteAccess.relay must use https:// (http:// only for a test relay on this PC)"},
      {[](Config& c) { c.RemoteAccess.Relay = "http://notlocalhost:80"; }, "remoteAccess.relay",
       "remoteAccess.relay must use https:// (http:// only for a test relay on this PC)"},
      {[](Config& c) { c.RemoteAccess.Relay = "http://:9000"; }, "remoteAccess.relay",
       "remoteAccess.relay must use https:// (http:// only for a test relay on this PC)"},
      {[](Config& c) { c.RemoteAccess.Site = "-north"; }, "remoteAccess.site",
       "remoteAccess.site must be lowercase letters, digits and dashes, like north-plant"},
      {[](Config& c) { c.RemoteAccess.Site = "North"; }, "remoteAccess.site",
       "remoteAccess.site must be lowercase letters, digits and dashes, like north-plant"},
      {[](Config& c) { c.RemoteAccess.Site = ""; }, "remoteAccess.site",
       "remoteAccess.site must be lowercase letters, digits and dashes, like north-plant"},
      {[](Config& c) { c.RemoteAccess.Site = std::string(64, 'a'); }, "remoteAccess.site",
       "remoteAccess.site must be lowercase letters, digits and dashes, like north-plant"},
      {[](Config& c) { c.RemoteAccess.Key = std::string(31, 'k'); }, "remoteAccess.key",
       "remoteAccess.key is missing or too short: copy it from tolvane-relay add-site"},
      {[](Config& c) { c.RemoteAccess.Proxy = "proxy:8080"; }, "remoteAccess.proxy",
       "remoteAccess.proxy must be the proxy's address, like http://proxy.example.com:8080"},
      {[](Config& c) { c.RemoteAccess.Proxy = "socks5://proxy:1080"; }, "remoteAccess.proxy",
       "remoteAccess.proxy must be the proxy's address, like http://proxy.example.com:8080"},
      {[](Config& c) { c.Auth.JWTSecret = std::string(31, 'j'); }, "auth.jwtSecret",
       "auth.jwtSecret must be at least 32 characters"},
      {[](Config& c) { c.Auth.IdleMinutes = 0; }, "auth.idleMinutes",
       "auth.idleMinutes must be 1-1440"},
      {[](Config& c) { c.Auth.IdleMinutes = 1441; }, "auth.idleMinutes",
       "auth.idleMinutes must be 1-1440"},
      {[](Config& c) { c.OPCUAServer.Port = 0; }, "opcuaServer.port",
       "opcuaServer.port must be 1-65535"},
      {[](Config& c) { c.OPCUAServer.Port = 65536; }, "opcuaServer.port",
       "opcuaServer.port must be 1-65535"},
      {[](Config& c) { c.OPCUAServer.Security = "Encrypted"; }, "opcuaServer.security",
       "opcuaServer.security must be encrypted or none"},
      {[](Config& c) { c.IEC104.CommonAddress = 65535; }, "iec104Server.commonAddress",
       "iec104Server.commonAddress must be 1-65534"},
      {[](Config& c) { c.IEC104.CommonAddress = 0; }, "iec104Server.commonAddress",
       "iec104Server.commonAddress must be 1-65534"},
      {[](Config& c) {
         // The first two entries are valid IPv4 and IPv6 ranges, so the expected index 2 shows
         // that the loop goes past good entries and counts from 0. A host name is refused because
         // no names are resolved.
         c.IEC104.AllowedMasters = {"10.0.0.0/8", "fd00::/8", "plc.local"};
       },
       "iec104Server.allowedMasters[2]",
       "iec104Server.allowedMasters[2] is not an IP address or range"},
      {[](Config& c) { c.IEC104.AllowedMasters = {"192.168.1.0/33"}; },
       "iec104Server.allowedMasters[0]",
       "iec104Server.allowedMasters[0] is not an IP address or range"},
      {[](Config& c) {
         // Two valid loopback pairs come first, one per address family; the third has a port but
         // is not loopback.
         c.Pictures.AllowAddresses = {"127.0.0.1:8443", "[::1]:9", "10.0.0.5:443"};
       },
       "pictures.allowAddresses[2]",
       "pictures.allowAddresses[2] must be a loopback address with a port (127.0.0.1:8443)"},
      {[](Config& c) { c.Pictures.AllowAddresses = {"localhost:8443"}; },
       "pictures.allowAddresses[0]",
       "pictures.allowAddresses[0] must be a loopback address with a port (127.0.0.1:8443)"},
      {[](Config& c) { c.Pictures.AllowAddresses = {"127.0.0.1"}; }, "pictures.allowAddresses[0]",
       "pictures.allowAddresses[0] must be a loopback address with a port (127.0.0.1:8443)"},
      {[](Config& c) { c.Writes.MaxPerUserPerSec = 1001; }, "writes.maxPerUserPerSec",
       "writes.maxPerUserPerSec must be 1-1000"},
      {[](Config& c) {
         c.Writes.Enabled = false;  // the limits hold with writes off too
         c.Writes.MaxPerUserPerSec = 0;
       },
       "writes.maxPerUserPerSec", "writes.maxPerUserPerSec must be 1-1000"},
      {[](Config& c) { c.Writes.MaxPerTagPerSec = 101; }, "writes.maxPerTagPerSec",
       "writes.maxPerTagPerSec must be 1-100"},
      {[](Config& c) { c.Writes.MaxPerTagPerSec = 0; }, "writes.maxPerTagPerSec",
       "writes.maxPerTagPerSec must be 1-100"},
      {[](Config& c) { c.Writes.MomentaryHeartbeatTimeoutMs = 299; },
       "writes.momentaryHeartbeatTimeoutMs", "writes.momentaryHeartbeatTimeoutMs must be 300-5000"},
      {[](Config& c) { c.Writes.MomentaryHeartbeatTimeoutMs = 5001; },
       "writes.momentaryHeartbeatTimeoutMs", "writes.momentaryHeartbeatTimeoutMs must be 300-5000"},
      {[](Config& c) { c.Writes.MomentaryMaxHoldMs = 999; }, "writes.momentaryMaxHoldMs",
       "writes.momentaryMaxHoldMs must be 1000-60000 (at most 60 s)"},
      {[](Config& c) { c.Writes.MomentaryMaxHoldMs = 60001; }, "writes.momentaryMaxHoldMs",
       "writes.momentaryMaxHoldMs must be 1000-60000 (at most 60 s)"},
      {[](Config& c) { c.Redundancy.ServerName = ""; }, "redundancy.serverName",
       "redundancy.serverName is required"},
      {[](Config& c) { c.Redundancy.PartnerURLs = {}; }, "redundancy.partnerURLs",
       "redundancy.partnerURLs must list the partner on the plant LAN and, optionally, on the "
       "sync link"},
      {[](Config& c) {
         // All three are proper addresses, so the failure can come only from the count, which may
         // be two at most.
         c.Redundancy.PartnerURLs = {"http://a", "http://b", "http://c"};
       },
       "redundancy.partnerURLs",
       "redundancy.partnerURLs must list the partner on the plant LAN and, optionally, on the "
       "sync link"},
      {[](Config& c) { c.Redundancy.Secret = std::string(31, 's'); }, "redundancy.secret",
       "redundancy.secret must be at least 32 characters"},
      {[](Config& c) { c.Redundancy.ReplicationPassword = ""; }, "redundancy.replicationPassword",
       "redundancy.replicationPassword is required"},
      {[](Config& c) { c.Redundancy.HeartbeatMs = 199; }, "redundancy.heartbeatMs",
       "redundancy.heartbeatMs must be 200-5000"},
      {[](Config& c) { c.Redundancy.HeartbeatMs = 5001; }, "redundancy.heartbeatMs",
       "redundancy.heartbeatMs must be 200-5000"},
      {[](Config& c) { c.Redundancy.FailoverTimeoutMs = 1999; }, "redundancy.failoverTimeoutMs",
       "redundancy.failoverTimeoutMs must be 2000-60000"},
      {[](Config& c) { c.Redundancy.FailoverTimeoutMs = 60001; }, "redundancy.failoverTimeoutMs",
       "redundancy.failoverTimeoutMs must be 2000-60000"},
      {[](Config& c) { c.Redundancy.HeartbeatMs = 2000; }, "redundancy.failoverTimeoutMs",
       "redundancy.failoverTimeoutMs must be at least 3 heartbeats"},
      {[](Config& c) {
         // The first address is good, so the key must carry index 1. The message shows the refused
         // address in quotes instead of the index.
         c.Redundancy.PartnerURLs = {"http://ok:8080", "ftp://sync"};
       },
       "redundancy.partnerURLs[1]",
       R"(redundancy.partnerURLs: "ftp://sync" is not an http(s) address)"},
      {[](Config& c) { c.Redundancy.PartnerURLs = {"10.0.0.2:8080"}; }, "redundancy.partnerURLs[0]",
       R"(redundancy.partnerURLs: "10.0.0.2:8080" is not an http(s) address)"},
      {[](Config& c) { c.Redundancy.PartnerURLs = {"http:///path"}; }, "redundancy.partnerURLs[0]",
       R"(redundancy.partnerURLs: "http:///path" is not an http(s) address)"},
      {[](Config& c) { c.Logging.Level = "verbose"; }, "logging.level",
       R"(logging.level "verbose" must be debug, info, warn or error)"},
      {[](Config& c) { c.Logging.Level = "in\nfo"; }, "logging.level",
       R"(logging.level "in\nfo" must be debug, info, warn or error)"},
      {[](Config& c) { c.Logging.Level = ""; }, "logging.level",
       R"(logging.level "" must be debug, info, warn or error)"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so a change made by one row cannot hide or cause a failure in the
    // next.
    Config cfg = valid();
    c.mutate(cfg);
    Err e = cfg.Validate();
    // Stops the test if nothing failed, since an empty error has no text or key to compare. The
    // message identifies the row.
    ASSERT_TRUE(e) << c.msg;
    EXPECT_EQ(e.Text(), c.msg);
    // Gets the typed error back from the general one; the null check has to come before Key is
    // read.
    const auto* ve = As<ValidationError>(e);
    ASSERT_NE(ve, nullptr) << c.msg;
    EXPECT_EQ(ve->Key, c.key) << c.msg;
  }
}

// The counterpart of the table above: here the values sit on the limits themselves, or are wrong
// in a block that is off. A failure means that a check has become stricter than intended.
TEST(Validate, BoundariesAndSwitchedOffBlocksPass) {
  const Mutate cases[] = {
      // A separate TLS listener only counts while the main one serves plain HTTP.
      [](Config& c) {
        // The same port as the main listener, which fails without a certificate, passes once
        // certificate and key are both set.
        c.HTTP.TLSListen = ":8080";
        c.HTTP.CertFile = "c.pem";
        c.HTTP.KeyFile = "k.pem";
      },
      [](Config& c) { c.HTTP.TLSListen = "0.0.0.0:08080"; },  // port texts differ
      [](Config& c) { c.HTTP.Listen = "localhost"; },         // no port: not compared
      [](Config& c) {
        // No TLS listener, but the certificate pair alone satisfies the redirect rule.
        c.HTTP.TLSListen = "";
        c.HTTP.RedirectToHTTPS = true;
        c.HTTP.CertFile = "c.pem";
        c.HTTP.KeyFile = "k.pem";
      },
      [](Config& c) { c.HTTP.RedirectToHTTPS = true; },
      [](Config& c) { c.RemoteAccess.Relay = "http://127.0.0.1:9000"; },
      [](Config& c) { c.RemoteAccess.Relay = "http://[::1]:9000"; },
      [](Config& c) { c.RemoteAccess.Relay = "http://relay.localhost"; },
      [](Config& c) { c.RemoteAccess.Relay = "http://LocalHost:1"; },
      [](Config& c) { c.RemoteAccess.Relay = "HTTPS://10.0.0.5"; },
      [](Config& c) { c.RemoteAccess.Site = "a"; },
      [](Config& c) { c.RemoteAccess.Site = std::string(63, '0'); },
      [](Config& c) { c.RemoteAccess.Site = "a-1-b"; },
      [](Config& c) { c.RemoteAccess.Proxy = "http://proxy.example.com:8080"; },
      [](Config& c) { c.RemoteAccess.Proxy = "HTTPS://proxy"; },
      [](Config& c) {
        // By position: off, then a relay, site, key and proxy that would each fail if the block
        // were on.
        c.RemoteAccess = {false, "garbage", "-", "", "::"};  // not examined while off
      },
      [](Config& c) { c.Auth.IdleMinutes = 1; },
      [](Config& c) { c.Auth.IdleMinutes = 1440; },
      [](Config& c) { c.Auth.SessionHours = -5; },
      [](Config& c) { c.OPCUAServer.Port = 65535; },
      [](Config& c) { c.OPCUAServer.Security = "none"; },
      [](Config& c) {
        // Port 0 and security "x" are each refused while the server is on.
        c.OPCUAServer.Enabled = false;
        c.OPCUAServer.Port = 0;
        c.OPCUAServer.Security = "x";
      },
      [](Config& c) { c.IEC104.CommonAddress = 65534; },
      [](Config& c) {
        // 65535 is one above the highest common address, and passes because the server is off.
        c.IEC104.Enabled = false;
        c.IEC104.CommonAddress = 65535;
      },
      [](Config& c) {
        // This row and the next cover both ends of the four write ranges between them. Here the
        // two rates and the hold time are at their maximum and the heartbeat timeout at its
        // minimum; the next row has the opposite ends.
        c.Writes.MaxPerUserPerSec = 1000;
        c.Writes.MaxPerTagPerSec = 100;
        c.Writes.MomentaryHeartbeatTimeoutMs = 300;
        c.Writes.MomentaryMaxHoldMs = 60000;
      },
      [](Config& c) {
        c.Writes.MaxPerUserPerSec = 1;
        c.Writes.MaxPerTagPerSec = 1;
        c.Writes.MomentaryHeartbeatTimeoutMs = 5000;
        c.Writes.MomentaryMaxHoldMs = 1000;
      },
      [](Config& c) { c.Logging.Level = "WARN"; },
      [](Config& c) { c.Logging.Level = "Debug"; },
      [](Config& c) { c.Logging.Level = "error"; },
      [](Config& c) {
        // Exactly three heartbeats: 3 * 1000 = 3000. The check refuses only a smaller timeout, so
        // equality must pass.
        c.Redundancy.HeartbeatMs = 1000;
        c.Redundancy.FailoverTimeoutMs = 3000;
      },
      [](Config& c) {
        // The full number of two partners, with an upper-case scheme, which the parser lowers, and
        // an IPv6 host in brackets with a port.
        c.Redundancy.PartnerURLs = {"HTTP://a:1", "https://[fd00::2]:8443"};
      },
      [](Config& c) {
        // Replacing the whole block also switches it off. The list then breaks two rules, the
        // count and the address form.
        c.Redundancy = {};
        c.Redundancy.PartnerURLs = {"ftp://x", "y", "z"};  // not examined while off
      },
  };
  // The rows are bare functions without a name, so the position, counted from 0, is what
  // identifies a failing one.
  int i = 0;
  for (const auto& m : cases) {
    Config cfg = valid();
    m(cfg);
    // The streamed part is evaluated only when the expectation fails, so the second Validate and
    // its Text() run only when there is an error to show.
    EXPECT_FALSE(cfg.Validate()) << "case " << i << ": " << cfg.Validate().Text();
    ++i;
  }
}

// Three rules are broken, set in the reverse of the order in which they are checked, so the result
// cannot come from the order of the assignments.
TEST(Validate, FirstFailureWins) {
  Config c = valid();
  c.Logging.Level = "loud";
  c.Writes.MaxPerTagPerSec = 0;
  c.Database.URL = "";
  // The database check precedes those of the write limits and the logging level.
  EXPECT_EQ(c.Validate().Text(), "database.url is required");
  // Any text will do, as only emptiness is checked. With this repaired the write limit is the next
  // to be reported, while the logging level is still wrong.
  c.Database.URL = "x";
  EXPECT_EQ(c.Validate().Text(), "writes.maxPerTagPerSec must be 1-100");
}

}  // namespace
}  // namespace kel::config
