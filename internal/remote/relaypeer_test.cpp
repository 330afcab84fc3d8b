// The tunnel against the npm relay peer (test/peers/relay), whose framing is its own:
// the accepting session's rules as that peer opens, pings and misbehaves, and the
// client's relayed HTTP and WebSocket traffic through it.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/api/transport/websocket.hpp"
#include "internal/remote/dial.hpp"
#include "internal/remote/relaypeer_testing.hpp"
#include "internal/remote/remote.hpp"

namespace kel::remote {
namespace {

namespace net = boost::asio;
using testing::RelayPeer;
using namespace std::chrono_literals;

const std::string kKey = "k3y-0123456789abcdef0123456789abcdef";

// The same n and seed give the same bytes; seed 1 starts 1, 32, 63 and seed 2 starts 2, 33, 64.
// The cycle of 251 bytes does not fit into power-of-two block sizes, so a lost or repeated block
// shows.
std::string pattern(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::RelayPeerUnavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(peer.Start(kKey, "line-2")) << "the relay peer did not start";
  }
  RelayPeer peer;
};

// The accepting session as the tunnel starts it, over a dial to the peer, on time the
// test moves.
class PeerSession : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    // The skip and the fatal checks in the base SetUp return only from there, so without this line
    // the dial would go to a peer that is not running.
    if (IsSkipped() || HasFatalFailure()) return;
    DialRequest dr;
    dr.relay = peer.Address();
    dr.site = "line-2";
    dr.key = kKey;
    auto tr = Dial(core::Context::Background(), ioc, dr);
    ASSERT_TRUE(tr) << tr.err().Text();
    platform::mux::Options opt;
    // The session reads its time from here, so it stands still until a test adds to ms; the short
    // tick is there to notice a jump soon.
    opt.now = [this] { return base + std::chrono::milliseconds(ms.load()); };
    opt.tick = 5ms;
    session = platform::mux::Session::Start(ioc.get_executor(), std::move(*tr), opt);
    session->OnEnd([this](kel::Err e) { ended.set_value(e); });
    ASSERT_TRUE(peer.Wait("up", 1));
  }
  // Runs after a skipped SetUp too, where session is null but the thread is running: it starts
  // with the fixture and has to be joined before it is destroyed.
  void TearDown() override {
    if (session) session->Close();
    guard.reset();
    ioc.stop();
    io.join();
  }
  // The session's end, or a failure when it does not come.
  std::optional<kel::Err> end(std::chrono::milliseconds within = 20s) {
    // A wait that runs out leaves the future usable, so a test may ask again; once the error has
    // been handed out the future is spent.
    if (endf.wait_for(within) != std::future_status::ready) return std::nullopt;
    return endf.get();
  }

  net::io_context ioc;
  // The order matters: the guard exists before the thread starts, or run could find no work and
  // return at once.
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  std::thread io{[this] { ioc.run(); }};
  std::atomic<int64_t> ms{0};
  platform::mux::SteadyTime base = std::chrono::steady_clock::now();
  std::shared_ptr<platform::mux::Session> session;
  std::promise<kel::Err> ended;
  std::future<kel::Err> endf = ended.get_future();
};

TEST_F(PeerSession, StreamsBeyondTheAcceptBacklogAreReset) {
  ASSERT_TRUE(peer.Do({{"cmd", "burst"}, {"n", 300}}).contains("ok"));
  // Nothing accepts yet, so 256 of the 300 streams wait in the backlog and 300 - 256 = 44 are
  // reset, with none acknowledged.
  auto first = peer.Do({{"cmd", "burstCount"}, {"until", 44}, {"ms", 20000}});
  EXPECT_EQ(first.at("reset").as_int64(), 44) << boost::json::serialize(first);
  EXPECT_EQ(first.at("acked").as_int64(), 0);

  // The 256 that waited are all there to accept.
  std::vector<platform::mux::Stream> kept;
  // Each accepted stream asks for the next. Accepting the waiting 256 acknowledges them, which
  // brings the count to 256 + 44 = 300.
  std::function<void()> acceptNext = [&] {
    session->AsyncAccept([&](platform::mux::ErrorCode ec, platform::mux::Stream st) {
      if (ec) return;
      kept.push_back(st);
      acceptNext();
    });
  };
  net::post(ioc, acceptNext);
  auto all = peer.Do({{"cmd", "burstCount"}, {"until", 300}, {"ms", 20000}});
  EXPECT_EQ(all.at("acked").as_int64(), 256) << boost::json::serialize(all);
  EXPECT_EQ(all.at("reset").as_int64(), 44);
  EXPECT_FALSE(session->Ended());
  // The handlers refer to kept and acceptNext on this stack, so the session is closed and the
  // streams dropped on the I/O thread, and the test waits for that before it returns.
  std::promise<void> closed;
  net::post(ioc, [&] {
    session->Close();
    kept.clear();
    closed.set_value();
  });
  closed.get_future().wait();
}

TEST_F(PeerSession, PingIsAnsweredWithTheReplyFlagAndItsNumber) {
  ASSERT_TRUE(peer.Do({{"cmd", "ping"}, {"value", 4242}}).contains("ok"));
  ASSERT_TRUE(peer.Wait("pong", 1));
  auto pong = peer.Events("pong").at(0);
  EXPECT_EQ(pong.at("value").as_int64(), 4242);
  EXPECT_EQ(pong.at("flags").as_int64(), 2);
  EXPECT_FALSE(session->Ended());
}

TEST_F(PeerSession, DataPastTheWindowEndsTheSessionWithGoAwayOne) {
  ASSERT_TRUE(peer.Do({{"cmd", "overrun"}}).contains("stream"));
  ASSERT_TRUE(peer.Wait("goaway", 1));
  EXPECT_EQ(peer.Events("goaway").at(0).at("code").as_int64(), 1);
  auto e = end();
  // Two questions: whether the end came at all, and whether it carries an error, as an end by a
  // broken rule does.
  ASSERT_TRUE(e) << "the session did not end";
  EXPECT_TRUE(*e);
  EXPECT_TRUE(peer.Wait("down", 1));
}

TEST_F(PeerSession, UnansweredKeepAliveEndsTheSessionWithinThirtySeconds) {
  // A round trip first, so the session runs on the test's time.
  ASSERT_TRUE(peer.Do({{"cmd", "ping"}, {"value", 1}}).contains("ok"));
  ASSERT_TRUE(peer.Wait("pong", 1));
  peer.Do({{"cmd", "mute"}, {"on", true}});
  // The times add up: the ping goes out at 20 s, at 49 s it has waited 29 s and the session must
  // live, and at 50 s the wait is 30 s and it must end.
  ms += 20'000;
  ASSERT_TRUE(peer.Wait("pinged", 1)) << "no keep-alive ping after 20 s";
  ms += 29'000;
  EXPECT_FALSE(end(200ms)) << "ended before 30 s without an answer";
  ms += 1'000;
  auto e = end();
  ASSERT_TRUE(e) << "the session outlived an unanswered keep-alive";
  EXPECT_NE(e->Text().find("keep-alive"), std::string::npos) << e->Text();
  EXPECT_TRUE(peer.Wait("down", 1));
}

// The tunnel client itself, serving a handler of the test's through the peer.
class PeerTunnel : public PeerTest {
 protected:
  // Called by each test rather than from SetUp, so that limits such as readLimit can be set on
  // client before its loop runs.
  void start() {
    client.Relay = peer.Address() + "//";
    client.Site = "line-2";
    client.Key = kKey;
    client.Handler = [this](api::Response& w, api::Request& r) {
      if (r.path == "/ws") {
        (void)w.AcceptWebSocket(r, {}, [](api::WebSocket& ws) {
          while (true) {
            auto m = ws.Read(core::Context::Background(), 20s);
            if (!m) return;
            if (ws.WriteText("echo:" + m->data, 5s)) return;
          }
        });
        return;
      }
      w.WriteHeader(200);
      if (r.path == "/big") return (void)w.Write(down);
      w.Write("got " + std::to_string(r.body.size()) + (r.body == up ? " whole" : " changed"));
    };
    std::tie(ctx, cancel) = core::WithCancel(core::Context::Background());
    loop = std::thread([this] { client.Run(ctx); });
    ASSERT_TRUE(peer.Wait("up", 1));
  }
  // After a skipped SetUp or a test that did not call start, cancel is empty and loop not
  // joinable. Otherwise the cancelled context makes Run return, which the join relies on.
  void TearDown() override {
    if (cancel) cancel();
    if (loop.joinable()) loop.join();
  }

  const std::string up = pattern(2 << 20, 1), down = pattern(2 << 20, 2);
  Client client;
  core::Context ctx;
  core::CancelFunc cancel;
  std::thread loop;
};

TEST_F(PeerTunnel, LargeUploadAndAnswerPassThroughOneStreamWhole) {
  start();
  EXPECT_EQ(peer.Events("dial").at(0).at("path").as_string(), "/_relay/connect");
  const int64_t st = peer.Open();
  ASSERT_NE(st, 0);
  // Two requests go out back to back on one stream. The second asks to close, so the stream ends
  // after its answer and RecvAll has an end to wait for.
  ASSERT_TRUE(peer.Send(
      st, "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(up.size()) +
              "\r\n\r\n" + up + "GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto got = peer.RecvAll(st, 60000);
  EXPECT_TRUE(got.ended);
  EXPECT_FALSE(got.reset);
  EXPECT_NE(got.bytes.find("got 2097152 whole"), std::string::npos) << got.bytes.substr(0, 300);
  // The last blank line is the end of the second answer's header: neighbouring bytes of the
  // pattern differ by 31 modulo 251, so a 13 is followed by 44 and the body cannot hold a line
  // end.
  const auto body = got.bytes.rfind("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_TRUE(got.bytes.substr(body + 4) == down) << "answer of " << got.bytes.size() - body - 4;
}

TEST_F(PeerTunnel, AStalledRequestIsCutWhileAWebSocketThroughTheTunnelLives) {
  client.readLimit = 200ms;
  client.muxTick = 10ms;
  start();
  const int64_t ws = peer.Open();
  ASSERT_TRUE(peer.Send(
      ws,
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  EXPECT_NE(peer.RecvUntil(ws, "\r\n\r\n").bytes.find(" 101 "), std::string::npos);

  const int64_t stalled = peer.Open();
  // Announces 10 bytes and sends 3, so the server waits for the other 7 until the 200 ms read
  // limit runs out.
  ASSERT_TRUE(peer.Send(stalled, "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  auto cut = peer.RecvAll(stalled);
  EXPECT_TRUE(cut.ended) << "the stalled request was not cut";
  EXPECT_FALSE(cut.timeout);

  // Well past the read limit, frames still go both ways.
  std::this_thread::sleep_for(400ms);
  // A text of 300 bytes is over the 125 that fit a WebSocket frame's short length field, so both a
  // short and a longer length form are used.
  for (const std::string& msg : {std::string("one"), std::string(300, 't')}) {
    ASSERT_TRUE(peer.Send(ws, testing::MaskedText(msg)));
    auto [op, text] = testing::ReadFrame(peer, ws);
    EXPECT_EQ(op, 1);
    EXPECT_EQ(text, "echo:" + msg);
  }
}

// The peer's relay and proxy also behind TLS, with a CA of the test's own.
class PeerTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::RelayPeerUnavailable()) GTEST_SKIP() << *why;
    dir = std::filesystem::temp_directory_path() /
          ("kel-relay-tls-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(testing::MakeCerts(dir)) << "openssl could not make the test certificates";
    std::ifstream in(dir / "ca.pem");
    ca.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_TRUE(peer.Start(kKey, "line-2", (dir / "srv.pem").string(), (dir / "srv.key").string()))
        << "the relay peer did not start";
    ASSERT_NE(peer.TLSProxyPort(), 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string at(const char* scheme, int port, const char* userinfo = "") {
    return std::string(scheme) + "://" + userinfo + "127.0.0.1:" + std::to_string(port);
  }

  std::filesystem::path dir;
  std::string ca;
  RelayPeer peer;
};

TEST_F(PeerTLS, TheTunnelRunsThroughAnHTTPSProxy) {
  struct Case {
    const char* name;
    std::string relay, proxy;
    int relayPort;
  } cases[] = {
      {"https proxy, http relay", at("http", peer.RelayPort()),
       at("https", peer.TLSProxyPort(), "pu:ppw@"), peer.RelayPort()},
      {"https proxy, https relay", at("https", peer.TLSRelayPort()),
       at("https", peer.TLSProxyPort(), "pu:ppw@"), peer.TLSRelayPort()},
      {"http proxy, https relay", at("https", peer.TLSRelayPort()),
       at("http", peer.ProxyPort(), "pu:ppw@"), peer.TLSRelayPort()},
  };
  // One peer serves all the cases and its events pile up, so the nth case waits for the nth "up",
  // "connect" and "down".
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Client client;
    client.Relay = c.relay;
    client.Proxy = c.proxy;
    client.Site = "line-2";
    client.Key = kKey;
    client.extraCAPEM = ca;
    client.Handler = [](api::Response& w, api::Request&) {
      w.WriteHeader(200);
      w.Write("served");
    };
    // Stops the client in its destructor, so an ASSERT that returns early does not destroy a
    // running thread. ctx comes before loop because the thread uses it from the start.
    struct Running {
      Client& c;
      std::pair<core::Context, core::CancelFunc> ctx =
          core::WithCancel(core::Context::Background());
      std::thread loop{[this] { c.Run(ctx.first); }};
      ~Running() {
        ctx.second();
        loop.join();
      }
    };
    // Built in place since the thread holds its address, and optional so that reset can end the
    // client before the wait for "down".
    std::optional<Running> running(std::in_place, client);
    EXPECT_TRUE(peer.Wait("up", n));
    auto connects = peer.Events("connect");
    ASSERT_EQ(connects.size(), static_cast<size_t>(n));
    EXPECT_EQ(connects.back().at("target").as_string(), "127.0.0.1:" + std::to_string(c.relayPort));
    EXPECT_EQ(connects.back().at("authorization").as_string(), "Basic cHU6cHB3");  // pu:ppw
    EXPECT_NE(peer.Request("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").find("served"),
              std::string::npos);
    running.reset();
    ASSERT_TRUE(peer.Wait("down", n));
  }
}

TEST_F(PeerTLS, AnHTTPSProxyIsVerifiedLikeTheRelay) {
  net::io_context ioc;
  auto guard = net::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  DialRequest dr;
  dr.relay = at("http", peer.RelayPort());
  dr.proxy = at("https", peer.TLSProxyPort(), "pu:ppw@");
  dr.site = "line-2";
  dr.key = kKey;
  auto tr = Dial(core::Context::Background(), ioc, dr);  // no CA of the test's: refused
  // The failed dial leaves no work, so run returns once the guard is gone. The join comes before
  // the checks, since an ASSERT that returned first would destroy a joinable thread.
  guard.reset();
  io.join();
  ASSERT_FALSE(tr);
  const std::string text = tr.err().Text();
  EXPECT_NE(text.find("tls to proxy https://127.0.0.1:" + std::to_string(peer.TLSProxyPort())),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("ppw"), std::string::npos) << text;
  // The handshake failed before CONNECT, so neither the proxy's credentials nor the site's key
  // went out.
  EXPECT_TRUE(peer.Events("connect").empty());
  EXPECT_TRUE(peer.Events("dial").empty());
}

}  // namespace
}  // namespace kel::remote
