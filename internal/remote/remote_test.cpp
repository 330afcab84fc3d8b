// The tunnel client against the test relay on 127.0.0.1: the dial, relayed requests and
// their marks, the reconnect loop on a manual clock, pausing.
#include "internal/remote/remote.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <thread>

#include "internal/api/middleware.hpp"
#include "internal/api/transport/websocket.hpp"
#include "internal/remote/dial.hpp"
#include "internal/remote/fakerelay.hpp"

namespace kel::remote {
namespace {

TEST(RemoteAddress, RelayedClientsAreNeverLoopback) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7:0"},
      {"  203.0.113.7 ", "203.0.113.7:0"},
      {"127.0.0.1", "0.0.0.0:0"},
      {"::1", "0.0.0.0:0"},
      {"", "0.0.0.0:0"},
      {"x", "0.0.0.0:0"},
      {"::ffff:203.0.113.7", "203.0.113.7:0"},
      {"::ffff:127.0.0.1", "0.0.0.0:0"},
      {"2001:db8:1:2:3:4:5:6", "[2001:db8:1:2::]:0"},
  };
  for (auto& c : cases) EXPECT_EQ(ClientAddress(c.header), c.want) << c.header;
}

TEST(RemotePublicURL, SiteBecomesTheFirstLabel) {
  struct Case {
    const char* relay;
    const char* want;  // empty: an error
  } cases[] = {
      {"https://relay-host:8443/some/path", "https://line-2.relay-host:8443"},
      {"https://relay-host", "https://line-2.relay-host"},
      {"http://127.0.0.1:9000/", "http://line-2.127.0.0.1:9000"},
      {"ftp://relay-host", ""},
      {"relay-host", ""},
  };
  for (auto& c : cases) {
    auto got = PublicURL(c.relay, "line-2");
    if (*c.want) {
      ASSERT_TRUE(got) << c.relay;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.relay;
      EXPECT_NE(got.err().Text().find("use https://relay-host"), std::string::npos);
    }
  }
  auto secret = PublicURL("ftp://ru:rpw@relay-host", "a");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.err().Text().find("rpw"), std::string::npos) << secret.err().Text();
}

TEST(RemoteDial, TheTimeOutCoversEveryStepOfTheDial) {
  // A relay that takes the connection and then says nothing.
  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  boost::asio::ip::tcp::acceptor mute(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::vector<boost::asio::ip::tcp::socket> taken;
  std::function<void()> take = [&] {
    mute.async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      taken.push_back(std::move(s));
      take();
    });
  };
  take();
  const std::string port = std::to_string(mute.local_endpoint().port());
  for (std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    DialRequest dr;
    dr.relay = scheme + "://127.0.0.1:" + port;
    dr.site = "line-2";
    dr.key = std::string(32, 'k');
    dr.timeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto tr = Dial(core::Context::Background(), ioc, dr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(tr);
    EXPECT_NE(tr.err().Text().find("timed out"), std::string::npos) << tr.err().Text();
  }
  // The dial's 20 s are the client's clock's.
  core::ManualClock clock;
  DialRequest dr;
  dr.relay = "http://127.0.0.1:" + port;
  dr.site = "line-2";
  dr.key = std::string(32, 'k');
  dr.clock = &clock;
  auto pending =
      std::async(std::launch::async, [&] { return Dial(core::Context::Background(), ioc, dr); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::milliseconds(19'999));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto tr = pending.get();
  ASSERT_FALSE(tr);
  EXPECT_NE(tr.err().Text().find("timed out"), std::string::npos) << tr.err().Text();

  boost::asio::post(ioc, [&] {
    mute.close();
    taken.clear();
  });
  guard.reset();
  io.join();
}

// Log lines collected for the test, with a wait for one that contains a text.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  core::Logger Logger() {
    return core::Logger(core::NewJSONHandler(
        [this](core::Level, std::string_view l) {
          std::lock_guard lock(mu);
          lines.emplace_back(l);
          cv.notify_all();
        },
        core::Level::Debug));
  }
  size_t Count(std::string_view text) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool WaitCount(std::string_view text, size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] {
      size_t k = 0;
      for (auto& l : lines) k += l.find(text) != std::string::npos;
      return k >= n;
    });
  }
  std::string Last(std::string_view text) {
    std::lock_guard lock(mu);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->find(text) != std::string::npos) return *it;
    return {};
  }
};

const std::string kDialKey = "k3y-0123456789abcdef0123456789abcdef";

struct Fixture {
  FakeRelay relay;
  Lines lines;
  Client client;
  core::Context ctx;
  core::CancelFunc cancel;
  std::thread loop;

  explicit Fixture(const core::Clock* clock = &core::RealClock()) {
    client.Relay = relay.Address() + "//";
    client.Site = "line-2";
    client.Key = kDialKey;
    client.Log = lines.Logger();
    client.clock = clock;
    client.Handler = [](api::Response& w, api::Request& r) {
      std::string seen = "addr=" + r.remoteAddr + " relay=" + (api::viaRelay(r) ? "1" : "0") +
                         " tls=" + (r.tls ? "1" : "0") +
                         " hdr=" + std::string(r.header.Get("X-Relay-Client-Ip")) +
                         std::string(r.header.Get("X-Relay-Proto"));
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      w.Write(seen);
    };
    std::tie(ctx, cancel) = core::WithCancel(core::Context::Background());
  }
  void Start() {
    loop = std::thread([this] { client.Run(ctx); });
  }
  ~Fixture() {
    cancel();
    if (loop.joinable()) loop.join();
  }
};

std::string get(FakeRelay& relay, std::string_view ip, std::string_view proto) {
  std::string raw = "GET /x HTTP/1.1\r\nHost: line-2.relay\r\nConnection: close\r\n";
  if (!ip.empty() || proto.empty()) raw += "X-Relay-Client-Ip: " + std::string(ip) + "\r\n";
  if (!proto.empty()) raw += "X-Relay-Proto: " + std::string(proto) + "\r\n";
  raw += "X-Relay-Site: line-2\r\n\r\n";
  std::string out = relay.Request(raw);
  auto body = out.find("\r\n\r\n");
  return body == std::string::npos ? out : out.substr(body + 4);
}

TEST(RemoteTunnel, DialsOnceAndServesRelayedRequestsWithTheMark) {
  Fixture f;
  f.Start();
  ASSERT_TRUE(f.relay.WaitTunnel(true));
  auto dials = f.relay.Dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].target, "/_relay/connect");
  EXPECT_EQ(dials[0].authorization, "Bearer " + kDialKey);
  EXPECT_EQ(dials[0].site, "line-2");
  ASSERT_TRUE(f.lines.WaitCount("remote access: connected to the relay", 1));
  auto st = f.client.Status();
  EXPECT_TRUE(st.Enabled);
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.PublicURL, "http://line-2.127.0.0.1:" + f.relay.Address().substr(17));
  EXPECT_TRUE(st.Since);

  struct Case {
    const char *ip, *proto, *want;
  } cases[] = {
      {"127.0.0.1", "https", "addr=0.0.0.0:0 relay=1 tls=1 hdr="},
      {"::1", "HTTPS", "addr=0.0.0.0:0 relay=1 tls=0 hdr="},
      {"x", "http", "addr=0.0.0.0:0 relay=1 tls=0 hdr="},
      {"2001:db8:1:2:3:4:5:6", "https", "addr=[2001:db8:1:2::]:0 relay=1 tls=1 hdr="},
      {"::ffff:203.0.113.7", "", "addr=203.0.113.7:0 relay=1 tls=0 hdr="},
      {"", "", "addr=0.0.0.0:0 relay=1 tls=0 hdr="},       // an empty header
      {"", "https", "addr=0.0.0.0:0 relay=1 tls=1 hdr="},  // none at all
  };
  for (auto& c : cases) EXPECT_EQ(get(f.relay, c.ip, c.proto), c.want) << c.ip << " " << c.proto;
  for (auto& l : f.lines.lines) EXPECT_EQ(l.find(kDialKey), std::string::npos) << l;
}

TEST(RemoteTunnel, CleanCloseByTheRelayLeavesLostAndRetriesAfterOneSecond) {
  core::ManualClock clock;
  Fixture f(&clock);
  f.Start();
  ASSERT_TRUE(f.relay.WaitTunnel(true));
  f.relay.Drop();
  ASSERT_TRUE(f.lines.WaitCount("not connected to the relay", 1));
  EXPECT_EQ(f.client.Status().LastError, "lost");
  EXPECT_FALSE(f.client.Status().Connected);
  EXPECT_NE(f.lines.Last("not connected").find("\"retryIn\":\"1s\""), std::string::npos);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(f.relay.WaitDials(2));
}

TEST(RemoteTunnel, RefusalsBackOffAndNameTheirCause) {
  core::ManualClock clock;
  Fixture f(&clock);
  f.relay.Refuse(401);
  f.Start();
  const int waits[] = {1, 2, 4, 8, 16, 32, 60, 60};
  size_t n = 0;
  for (int w : waits) {
    ++n;
    ASSERT_TRUE(f.lines.WaitCount("not connected to the relay", n));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    std::string line = f.lines.Last("not connected");
    std::string want = w == 60 ? "1m0s" : std::to_string(w) + "s";
    EXPECT_NE(line.find("\"retryIn\":\"" + want + "\""), std::string::npos) << line;
    EXPECT_EQ(line.find(kDialKey), std::string::npos);
    clock.Advance(std::chrono::seconds(w));
  }
  EXPECT_EQ(f.client.Status().LastError, "the relay refused the site name or key");
  struct Case {
    int status;
    const char* text;
  } cases[] = {{404, "the relay does not know this site"},
               {502, "the relay answered 502 Bad Gateway"}};
  for (auto& c : cases) {
    f.relay.Refuse(c.status);
    ++n;
    ASSERT_TRUE(f.lines.WaitCount("not connected to the relay", n));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(f.client.Status().LastError, c.text);
    clock.Advance(std::chrono::seconds(60));
  }
}

TEST(RemoteTunnel, ATunnelUpForOverAMinuteIsRetriedAfterOneSecondAndTheNextFailureAfterTwo) {
  core::ManualClock clock;
  Fixture f(&clock);
  f.client.muxTick = std::chrono::milliseconds(10);
  f.relay.Refuse(401);
  f.Start();
  // Two refusals first, so the backoff stands at 4 s.
  ASSERT_TRUE(f.lines.WaitCount("not connected to the relay", 1));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(f.lines.WaitCount("not connected to the relay", 2));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  f.relay.Refuse(0);
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(f.relay.WaitTunnel(true));
  ASSERT_TRUE(f.lines.WaitCount("remote access: connected to the relay", 1));
  clock.Advance(std::chrono::seconds(61));
  f.relay.Drop();
  ASSERT_TRUE(f.lines.WaitCount("not connected to the relay", 3));
  std::string line = f.lines.Last("not connected");
  EXPECT_NE(line.find("\"retryIn\":\"1s\""), std::string::npos) << line;
  f.relay.Refuse(401);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(f.lines.WaitCount("not connected to the relay", 4));
  line = f.lines.Last("not connected");
  EXPECT_NE(line.find("\"retryIn\":\"2s\""), std::string::npos) << line;
}

TEST(RemoteTunnel, PausingDropsTheTunnelAtOnceAndResumingReconnects) {
  core::ManualClock clock;
  Fixture f(&clock);
  f.Start();
  ASSERT_TRUE(f.relay.WaitTunnel(true));
  ASSERT_TRUE(f.lines.WaitCount("remote access: connected to the relay", 1));
  f.client.SetPaused(true);
  auto st = f.client.Status();
  EXPECT_TRUE(st.Paused);
  EXPECT_FALSE(st.Connected);
  ASSERT_TRUE(f.relay.WaitTunnel(false));
  ASSERT_TRUE(f.lines.WaitCount("switched off by the administrator", 1));
  EXPECT_EQ(f.lines.Count("not connected to the relay"), 0u);
  f.client.SetPaused(false);
  ASSERT_TRUE(f.relay.WaitDials(2));
  ASSERT_TRUE(f.relay.WaitTunnel(true));
  ASSERT_TRUE(f.lines.WaitCount("remote access: connected to the relay", 2));
  EXPECT_FALSE(f.client.Status().Paused);
}

// Blocking reads and writes on a relay stream, run on the relay's I/O thread.
struct StreamIO {
  FakeRelay& relay;
  platform::mux::Stream st;
  void write(const std::string& data) {
    std::promise<boost::system::error_code> p;
    boost::asio::post(relay.IO(), [&] {
      boost::asio::async_write(st, boost::asio::buffer(data),
                               [&](boost::system::error_code ec, size_t) { p.set_value(ec); });
    });
    EXPECT_FALSE(p.get_future().get());
  }
  // Reads exactly n bytes; fewer when the stream ends first.
  std::string read(size_t n, boost::system::error_code* err = nullptr) {
    std::string out(n, 0);
    std::promise<std::pair<boost::system::error_code, size_t>> p;
    boost::asio::post(relay.IO(), [&] {
      boost::asio::async_read(st, boost::asio::buffer(out),
                              [&](boost::system::error_code ec, size_t k) {
                                p.set_value({ec, k});
                              });
    });
    auto f = p.get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "read timed out";
      return {};
    }
    auto [ec, k] = f.get();
    if (err) *err = ec;
    out.resize(k);
    return out;
  }
  std::string readUntil(std::string_view end) {
    std::string out;
    while (out.find(end) == std::string::npos) {
      std::string c = read(1);
      if (c.empty()) break;
      out += c;
    }
    return out;
  }
};

std::string maskedText(std::string_view text) {
  std::string f;
  f += static_cast<char>(0x81);
  f += static_cast<char>(0x80 | text.size());
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); i++) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

TEST(RemoteTunnel, LargeBodiesPassThroughOneStreamWhole) {
  Fixture f;
  const std::string big(2 << 20, 'b');
  f.client.Handler = [&big](api::Response& w, api::Request& r) {
    if (r.path == "/ws") {
      (void)w.AcceptWebSocket(r, {}, [](api::WebSocket& ws) {
        while (true) {
          auto m = ws.Read(core::Context::Background(), std::chrono::seconds(20));
          if (!m) return;
          if (ws.WriteText("echo:" + m->data, std::chrono::seconds(5))) return;
        }
      });
      return;
    }
    w.WriteHeader(200);
    w.Write(r.path == "/big" ? big : "got " + std::to_string(r.body.size()));
  };
  f.Start();
  ASSERT_TRUE(f.relay.WaitTunnel(true));

  // 2 MiB up, 2 MiB down, on one stream.
  std::string upload =
      "POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(big.size()) + "\r\n\r\n" + big;
  std::string up =
      f.relay.Request(upload + "GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(up.find("got 2097152"), std::string::npos)
      << up.substr(0, 300) << " size " << up.size();
  EXPECT_NE(up.find(big), std::string::npos);
}

TEST(RemoteTunnel, AStalledRequestIsCutWhileAWebSocketThroughTheTunnelLives) {
  Fixture f;
  f.client.readLimit = std::chrono::milliseconds(200);
  f.client.muxTick = std::chrono::milliseconds(10);
  const std::string big(2 << 20, 'b');
  f.client.Handler = [&big](api::Response& w, api::Request& r) {
    if (r.path == "/ws") {
      (void)w.AcceptWebSocket(r, {}, [](api::WebSocket& ws) {
        while (true) {
          auto m = ws.Read(core::Context::Background(), std::chrono::seconds(20));
          if (!m) return;
          if (ws.WriteText("echo:" + m->data, std::chrono::seconds(5))) return;
        }
      });
      return;
    }
    w.WriteHeader(200);
    w.Write(r.path == "/big" ? big : "got " + std::to_string(r.body.size()));
  };
  f.Start();
  ASSERT_TRUE(f.relay.WaitTunnel(true));

  StreamIO ws{f.relay, f.relay.Open()};
  ASSERT_TRUE(ws.st.Valid());
  ws.write(
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_NE(ws.readUntil("\r\n\r\n").find("101"), std::string::npos);

  StreamIO stalled{f.relay, f.relay.Open()};
  ASSERT_TRUE(stalled.st.Valid());
  stalled.write(
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
      "Content-Length: 10\r\n\r\nabc");
  boost::system::error_code ec;
  stalled.read(1, &ec);  // the server gives up on the body and ends the stream
  EXPECT_TRUE(ec);

  for (std::string msg : {"one", "two"}) {
    ws.write(maskedText(msg));
    std::string head = ws.read(2);
    ASSERT_EQ(head.size(), 2u);
    EXPECT_EQ(ws.read(static_cast<unsigned char>(head[1])), "echo:" + msg);
  }
}

}  // namespace
}  // namespace kel::remote
