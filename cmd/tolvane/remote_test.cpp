// The real program's remote-access tunnel against the npm relay peer (test/peers/relay) on
// loopback: the dial as the relay sees it, relayed requests that are never loopback, the
// switch-off from outside, and the credentials kept out of the log and the answers.
#include <gmock/gmock.h>

#include <boost/json.hpp>

#include "cmd/tolvane/testproc_test.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/remote/relaypeer_testing.hpp"

namespace kel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using remote::testing::RelayPeer;
const std::string kKey = "Kq7vX2mR9tL4wN8pZ3cF6hJ1sD5gB0yE";  // 32 bytes
const std::string kAdmin = "plantadmin", kPassword = "Plant-Admin-Pass-2026";

std::string cookieOf(const api::testing::ClientResponse& r) {
  std::string out;
  for (std::string_view c : r.header.Values("Set-Cookie")) {
    if (!out.empty()) out += "; ";
    out += c.substr(0, c.find(';'));
  }
  return out;
}

// A relayed request as the relay forwards it: its own headers first.
std::string relayed(std::string_view method, std::string_view target, std::string_view clientIP,
                    std::string_view extra = "", std::string_view body = "") {
  std::string raw = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: line-2.127.0.0.1\r\nConnection: close\r\n"
                    "X-Relay-Client-Ip: " +
                    std::string(clientIP) +
                    "\r\nX-Relay-Proto: https\r\nX-Relay-Site: line-2\r\n"
                    "X-Requested-With: XMLHttpRequest\r\n" +
                    std::string(extra);
  if (!body.empty())
    raw +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + std::string(body);
}

class RemoteRun : public Tolvane {
 protected:
  void SetUp() override {
    Tolvane::SetUp();
    if (auto why = remote::testing::RelayPeerUnavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(peer.Start(kKey, "line-2")) << "the relay peer did not start";
    auto fresh = pgtest::FreshDatabase();
    ASSERT_TRUE(fresh) << fresh.err().Text();
    db = std::move(*fresh);
    dbURL = db->URL();
    done m = cmd({"migrate"});
    ASSERT_EQ(m.code, 0) << m.err;
  }
  // Writes the remote-access block into the configuration the migration made.
  void configure(const std::string& relay, const std::string& proxy, const std::string& key = kKey,
                 const std::string& site = "line-2") {
    const std::string path = (home / "config.yaml").string();
    auto cfg = config::Load(path);
    ASSERT_TRUE(cfg) << cfg.err().Text();
    cfg->RemoteAccess = {true, relay, site, key, proxy};
    Err e = config::Save(path, *cfg);
    ASSERT_FALSE(e) << e.Text();
  }
  // The first administrator, signed in locally: the cookie.
  std::string admin() {
    auto r = api::testing::Fetch(
        web(), {"POST", "/api/v1/setup/admin", json(),
                R"({"username":")" + kAdmin + R"(","password":")" + kPassword + "\"}"});
    EXPECT_TRUE(r) << r.err().Text();
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    return cookieOf(*r);
  }
  api::testing::ClientResponse remoteAccess(const std::string& cookie) {
    auto headers = json();
    headers.emplace_back("Cookie", cookie);
    auto r = api::testing::Fetch(web(), {"GET", "/api/v1/admin/remote-access", headers});
    EXPECT_TRUE(r) << r.err().Text();
    return r ? *r : api::testing::ClientResponse{};
  }
  std::string web() const { return "127.0.0.1:" + std::to_string(httpPort); }
  static api::testing::RequestSpec::HeaderList json() {
    return {{"Content-Type", "application/json"}, {"X-Requested-With", "XMLHttpRequest"}};
  }
  std::string logText() const { return readAll(home / "logs" / "tolvane.log"); }

  RelayPeer peer;
  std::unique_ptr<pgtest::Database> db;
};

TEST_F(RemoteRun, TunnelThroughTheRelayAsANewUserWouldSetItUp) {
  const std::string relay = "http://127.0.0.1:" + std::to_string(peer.RelayPort()) + "/";
  configure(relay, "");
  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(20s)) << server->Err();
  ASSERT_TRUE(peer.Wait("up", 1)) << server->Err();

  auto dials = peer.Events("dial");
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].at("path").as_string(), "/_relay/connect");
  EXPECT_EQ(dials[0].at("authorization").as_string(), "Bearer " + kKey);
  EXPECT_EQ(dials[0].at("site").as_string(), "line-2");

  // Before any administrator exists, the first one cannot be made from outside.
  std::string setup =
      peer.Request(relayed("POST", "/api/v1/setup/admin", "127.0.0.1", "",
                           R"({"username":"intruder","password":")" + kPassword + "\"}"));
  EXPECT_THAT(setup, HasSubstr("HTTP/1.1 403")) << setup;

  const std::string cookie = admin();
  ASSERT_FALSE(cookie.empty());
  auto view = remoteAccess(cookie);
  EXPECT_EQ(view.status, 200) << view.body;
  EXPECT_THAT(view.body, HasSubstr("\"configured\":true"));
  EXPECT_THAT(view.body, HasSubstr("\"connected\":true"));

  // A relayed request claiming this PC's address, or none, is still from outside.
  for (const char* ip : {"127.0.0.1", "::1", "", "x"}) {
    std::string metrics = peer.Request(relayed("GET", "/api/v1/metrics", ip));
    EXPECT_THAT(metrics, HasSubstr("HTTP/1.1 403")) << ip << "\n" << metrics;
    EXPECT_THAT(metrics, HasSubstr("Metrics are available on this PC only.")) << ip;
  }
  // On the local listener the relay's headers mean nothing.
  {
    auto headers = json();
    headers.emplace_back("Cookie", cookie);
    headers.emplace_back("X-Relay-Client-Ip", "203.0.113.7");
    headers.emplace_back("X-Relay-Proto", "https");
    headers.emplace_back("X-Relay-Site", "line-2");
    auto local = api::testing::Fetch(web(), {"GET", "/api/v1/admin/remote-access", headers});
    ASSERT_TRUE(local) << local.err().Text();
    EXPECT_EQ(local->status, 200) << local->body;
    EXPECT_THAT(local->body, Not(HasSubstr("viaRelay")));
    auto metrics = api::testing::Fetch(web(), {"GET", "/api/v1/metrics", headers});
    ASSERT_TRUE(metrics) << metrics.err().Text();
    EXPECT_EQ(metrics->status, 200) << metrics->body;
  }

  // The live channel upgrades through the tunnel and carries frames both ways.
  const int64_t ws = peer.Open();
  ASSERT_NE(ws, 0);
  ASSERT_TRUE(
      peer.Send(ws,
                "GET /ws HTTP/1.1\r\nHost: line-2.127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
                "13\r\nX-Relay-Client-Ip: 203.0.113.7\r\nX-Relay-Proto: https\r\nX-Relay-Site: "
                "line-2\r\nCookie: " +
                    cookie + "\r\n\r\n"));
  auto upgraded = peer.RecvUntil(ws, "\r\n\r\n");
  ASSERT_THAT(upgraded.bytes, HasSubstr("HTTP/1.1 101 Switching Protocols")) << upgraded.bytes;
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(peer.Send(ws, remote::testing::MaskedText(R"({"v":1,"t":"ping"})")));
    // Pushes may come first; the pong answers this ping.
    std::pair<int, std::string> frame;
    for (int n = 0; n < 20 && frame.first != -1 && frame.second.find("pong") == std::string::npos;
         n++)
      frame = remote::testing::ReadFrame(peer, ws);
    EXPECT_EQ(frame.first, 1);
    EXPECT_EQ(frame.second, R"({"t":"pong","v":1})");
  }

  // Switched off from outside: the answer comes back through the tunnel, then it drops.
  std::string off = peer.Request(relayed("PUT", "/api/v1/admin/remote-access", "203.0.113.7",
                                         "Cookie: " + cookie + "\r\n", R"({"on":false})"));
  EXPECT_THAT(off, HasSubstr("HTTP/1.1 200")) << off;
  EXPECT_THAT(off, HasSubstr("\"paused\":true"));
  EXPECT_THAT(off, HasSubstr("\"viaRelay\":true"));
  EXPECT_TRUE(peer.Wait("down", 1));
  view = remoteAccess(cookie);
  EXPECT_THAT(view.body, HasSubstr("\"paused\":true"));
  EXPECT_THAT(view.body, HasSubstr("\"connected\":false"));

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
  const std::string startLog = server->Out() + server->Err() + logText();
  std::string unavailable;
  for (size_t at = 0; (at = startLog.find("not available in this build", at)) != std::string::npos;
       ++at) {
    const auto from = startLog.rfind('\n', at), to = startLog.find('\n', at);
    std::string line = startLog.substr(from == std::string::npos ? 0 : from + 1, to - from);
    if (line.find("emote") != std::string::npos) unavailable += line;
  }
  EXPECT_EQ(unavailable, "");
  EXPECT_THAT(startLog, HasSubstr("remote access: connected to the relay"));
}

TEST_F(RemoteRun, CredentialsReachOnlyTheirPeers) {
  const std::string relay = "http://ru:rpw@127.0.0.1:" + std::to_string(peer.RelayPort());
  const std::string proxy = "http://pu:ppw@127.0.0.1:" + std::to_string(peer.ProxyPort());
  configure(relay, proxy);
  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(20s)) << server->Err();
  ASSERT_TRUE(peer.Wait("up", 1)) << server->Err();

  auto connects = peer.Events("connect");
  ASSERT_GE(connects.size(), 1u);
  EXPECT_EQ(connects[0].at("method").as_string(), "CONNECT");
  EXPECT_EQ(connects[0].at("target").as_string(), "127.0.0.1:" + std::to_string(peer.RelayPort()));
  EXPECT_EQ(connects[0].at("authorization").as_string(), "Basic cHU6cHB3");  // pu:ppw
  EXPECT_EQ(peer.Events("dial").at(0).at("authorization").as_string(), "Bearer " + kKey);

  const std::string cookie = admin();
  ASSERT_FALSE(cookie.empty());
  auto view = remoteAccess(cookie);
  EXPECT_EQ(view.status, 200) << view.body;
  EXPECT_THAT(view.body, HasSubstr("\"connected\":true"));

  // A refused dial puts the relay's address in the log and in lastError.
  peer.Do({{"cmd", "refuse"}, {"status", 502}});
  peer.Do({{"cmd", "drop"}});
  ASSERT_TRUE(peer.Wait("down", 1));
  ASSERT_TRUE(peer.Wait("dial", 2));
  const auto lastErrorSet = std::chrono::steady_clock::now() + 20s;
  while (remoteAccess(cookie).body.find("lastError") == std::string::npos &&
         std::chrono::steady_clock::now() < lastErrorSet)
    std::this_thread::sleep_for(50ms);
  auto refused = remoteAccess(cookie);
  EXPECT_THAT(refused.body, HasSubstr("lastError")) << refused.body;

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
  const std::string everything =
      view.body + refused.body + server->Out() + server->Err() + logText();
  // The lines that name the relay were written, with its address bare.
  EXPECT_THAT(logText(), HasSubstr("remote access: connected to the relay"));
  EXPECT_THAT(logText(), HasSubstr("remote access: not connected to the relay"));
  EXPECT_THAT(logText(),
              HasSubstr("\"relay\":\"http://127.0.0.1:" + std::to_string(peer.RelayPort())));
  for (const std::string& secret : {kKey, std::string("rpw"), std::string("ppw")})
    EXPECT_THAT(everything, Not(HasSubstr(secret))) << secret;
}

// The relay's raw answer: its Set-Cookie lines, and the cookie they set.
struct RawAnswer {
  std::string text, cookies, setCookie;
};
RawAnswer rawAnswer(std::string text) {
  RawAnswer a{std::move(text), "", ""};
  for (size_t at = 0; (at = a.text.find("\r\nSet-Cookie: ", at)) != std::string::npos;) {
    at += 14;
    const std::string line = a.text.substr(at, a.text.find("\r\n", at) - at);
    a.setCookie += line + "\n";
    if (!a.cookies.empty()) a.cookies += "; ";
    a.cookies += line.substr(0, line.find(';'));
  }
  return a;
}

TEST_F(RemoteRun, TheSupportAccountFromOutside) {
  configure("http://127.0.0.1:" + std::to_string(peer.RelayPort()), "");
  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(20s)) << server->Err();
  ASSERT_TRUE(peer.Wait("up", 1)) << server->Err();
  const std::string cookie = admin();
  ASSERT_FALSE(cookie.empty());
  auto headers = json();
  headers.emplace_back("Cookie", cookie);
  auto grant = [&] {
    auto r =
        api::testing::Fetch(web(), {"POST", "/api/v1/admin/support", headers, R"({"hours":2})"});
    EXPECT_TRUE(r) << r.err().Text();
    if (!r) return std::string();
    EXPECT_EQ(r->status, 200) << r->body;
    auto v = core::ParseJSON(r->body);
    return v && v->is_object() ? std::string(v->at("password").as_string()) : std::string();
  };
  const std::string first = grant();
  ASSERT_EQ(first.size(), 16u);
  auto login = [&](const std::string& user, const std::string& pw, const std::string& proto) {
    std::string raw = relayed("POST", "/api/v1/auth/login", "203.0.113.7", "",
                              R"({"username":")" + user + R"(","password":")" + pw + "\"}");
    raw.replace(raw.find("X-Relay-Proto: https"), 20, "X-Relay-Proto: " + proto);
    return rawAnswer(peer.Request(raw));
  };

  // The plant's administrator needs two-step sign-in from outside; support does not.
  auto boss = login(kAdmin, kPassword, "https");
  EXPECT_THAT(boss.text, HasSubstr("HTTP/1.1 403")) << boss.text;
  EXPECT_THAT(boss.text, HasSubstr("TWO_STEP_REQUIRED_REMOTE"));
  // The browser's scheme at the relay decides the cookie's Secure flag: "https" only.
  auto plain = login("tolvane-support", first, "HTTPS");
  EXPECT_THAT(plain.text, HasSubstr("HTTP/1.1 200")) << plain.text;
  ASSERT_FALSE(plain.setCookie.empty()) << plain.text;
  EXPECT_THAT(plain.setCookie, Not(HasSubstr("Secure")));
  auto secure = login("tolvane-support", first, "https");
  EXPECT_THAT(secure.text, HasSubstr("HTTP/1.1 200")) << secure.text;
  ASSERT_FALSE(secure.setCookie.empty()) << secure.text;
  EXPECT_THAT(secure.setCookie, HasSubstr("; Secure"));

  // Support's live channel through the tunnel ...
  const int64_t ws = peer.Open();
  ASSERT_NE(ws, 0);
  ASSERT_TRUE(
      peer.Send(ws,
                "GET /ws HTTP/1.1\r\nHost: line-2.127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
                "13\r\nX-Relay-Client-Ip: 203.0.113.7\r\nX-Relay-Proto: https\r\nX-Relay-Site: "
                "line-2\r\nCookie: " +
                    secure.cookies + "\r\n\r\n"));
  ASSERT_THAT(peer.RecvUntil(ws, "\r\n\r\n").bytes, HasSubstr(" 101 "));
  ASSERT_TRUE(peer.Send(ws, remote::testing::MaskedText(R"({"v":1,"t":"ping"})")));
  std::pair<int, std::string> frame;
  for (int n = 0; n < 20 && frame.first != -1 && frame.second.find("pong") == std::string::npos;
       n++)
    frame = remote::testing::ReadFrame(peer, ws);
  EXPECT_EQ(frame.second, R"({"t":"pong","v":1})");

  // ... closes with 1008 "account changed" when a second grant replaces the password.
  const std::string second = grant();
  ASSERT_EQ(second.size(), 16u);
  EXPECT_NE(second, first);
  for (int n = 0; n < 20 && frame.first != -1 && frame.first != 8; n++)
    frame = remote::testing::ReadFrame(peer, ws);
  ASSERT_EQ(frame.first, 8) << "no close frame";
  ASSERT_GE(frame.second.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(frame.second[0]) << 8) |
                static_cast<unsigned char>(frame.second[1]),
            1008);
  EXPECT_EQ(frame.second.substr(2), "account changed");
  EXPECT_THAT(login("tolvane-support", first, "https").text, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(login("tolvane-support", second, "https").text, HasSubstr("HTTP/1.1 200"));

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

// The relay's own checks, and the program's words for its refusals.
TEST_F(RemoteRun, TheRelayRefusesAWrongKeyOrSite) {
  const struct {
    std::string key, site;
    int status;
    std::string text;
  } cases[] = {
      {std::string(32, 'w'), "line-2", 401, "the relay refused the site name or key"},
      {kKey, "line-3", 404, "the relay does not know this site"},
  };
  const std::string relay = "http://127.0.0.1:" + std::to_string(peer.RelayPort());
  int dials = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    configure(relay, "", c.key, c.site);
    auto server = start({"run"}, "run");
    ASSERT_TRUE(peer.Wait("dial", ++dials)) << server->Err();
    EXPECT_EQ(peer.Events("dial").back().at("status").as_int64(), c.status);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (logText().find(c.text) == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    EXPECT_THAT(logText(), HasSubstr(c.text));
    EXPECT_TRUE(peer.Events("up").empty());
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(25s), 0) << server->Err();
    dials = static_cast<int>(peer.Events("dial").size());
  }
}

}  // namespace
}  // namespace kel
