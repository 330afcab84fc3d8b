// Test bench of the live channels: the API server with the hub mounted, a live cache
// with one machine of ten tags, signed-in users, and a WebSocket client on Beast that
// talks to it over 127.0.0.1. One manual clock drives sessions, pacing and re-checks.
#pragma once

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/clock.hpp"
#include "internal/live/live.hpp"

namespace kel::api::chantest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A WebSocket client with a time limit on every read.
struct WsTestClient {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  int handshakeStatus = 0;

  // rcvbuf above 0 shrinks the socket's receive buffer (a client that stops reading
  // fills the server's side sooner).
  beast::error_code Connect(const std::string& addr, const std::string& target,
                            const std::string& cookie, const std::string& origin = {},
                            int rcvbuf = 0) {
    size_t colon = addr.rfind(':');
    tcp::endpoint ep(net::ip::make_address(addr.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.open(tcp::v4(), ec);
    if (rcvbuf > 0) sock.set_option(net::socket_base::receive_buffer_size(rcvbuf), ec);
    sock.connect(ep, ec);
    if (ec) return ec;
    ws.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& r) {
      if (!cookie.empty()) r.set(http::field::cookie, cookie);
      if (!origin.empty()) r.set(http::field::origin, origin);
    }));
    websocket::response_type resp;
    beast::get_lowest_layer(ws).expires_after(10s);
    ws.async_handshake(resp, addr, target, [&](beast::error_code e) { ec = e; });
    ioc.restart();
    ioc.run();
    handshakeStatus = static_cast<int>(resp.result_int());
    return ec;
  }

  void Send(const std::string& text) {
    beast::error_code ec;
    beast::get_lowest_layer(ws).expires_after(10s);
    ws.text(true);
    ws.async_write(net::buffer(text), [&](beast::error_code e, size_t) { ec = e; });
    ioc.restart();
    ioc.run();
    EXPECT_FALSE(ec) << ec.message();
  }

  // The next message; an error (closed, time-out) leaves it empty.
  std::optional<std::string> Read(beast::error_code& ec, std::chrono::milliseconds timeout = 10s) {
    buf.clear();
    beast::get_lowest_layer(ws).expires_after(timeout);
    ws.async_read(buf, [&](beast::error_code e, size_t) { ec = e; });
    ioc.restart();
    ioc.run();
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
  std::string Read() {
    beast::error_code ec;
    std::optional<std::string> m = Read(ec);
    EXPECT_TRUE(m) << ec.message();
    return m.value_or("");
  }
  // The next message parsed; null on error.
  boost::json::value ReadJSON() {
    std::string m = Read();
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(m, ec);
    EXPECT_FALSE(ec) << m;
    return v;
  }
  // Reads until the connection ends; the close status (0 for an abrupt end).
  int ReadUntilClosed(std::string* reason = nullptr, std::chrono::milliseconds timeout = 10s) {
    for (int i = 0; i < 100000; ++i) {
      beast::error_code ec;
      if (Read(ec, timeout)) continue;
      if (ec != websocket::error::closed) return 0;
      if (reason) *reason = std::string(ws.reason().reason.c_str());
      return ws.reason().code;
    }
    return -1;
  }
};

// The users of the bench: an administrator, an operator, and the operator's second
// browser.
struct Site {
  core::ManualClock clock;
  auth::Tokens tokens{"channel-test-secret", clock};
  testing::MemorySessions sessions{clock};
  live::Cache cache{clock};
  std::unique_ptr<Server> api;
  std::unique_ptr<Hub> hub;
  HTTPServer http;
  std::string addr;
  std::string adminCookie, userCookie, user2Cookie;
  const std::string adminSession = std::string(48, 'a');
  const std::string userSession = std::string(48, 'b');
  const std::string user2Session = std::string(48, 'c');

  explicit Site(TagAccess* access = nullptr, WriteService* writes = nullptr, HubOptions opts = {},
                bool withCache = true) {
    ServerDeps sd;
    sd.tokens = &tokens;
    sd.sessions = &sessions;
    sd.clock = &clock;
    api = NewServer(std::move(sd));
    HubDeps hd;
    hd.server = api.get();
    hd.cache = withCache ? &cache : nullptr;
    hd.access = access;
    hd.writes = writes;
    hd.opts = opts;
    hub = std::make_unique<Hub>(std::move(hd));
    api->SetHub(hub.get());
    RouteHooks hooks;
    hooks.ws = hub->wsv1();
    hooks.wsLive = hub->liveWS();
    hooks.admin = [this](Router& r) { r.Get("/live", hub->liveSnapshot()); };
    Result<std::string> a = http.Listen("127.0.0.1:0", api->Routes(nullptr, hooks));
    EXPECT_TRUE(a) << a.err().Text();
    addr = a ? *a : "";
    EXPECT_FALSE(http.Start());

    live::Machine m{1, "press_01", 3, 0, {}};  // no scan time: values never age
    for (int64_t id = 1; id <= 10; ++id)
      m.Tags.push_back({id, "t" + std::to_string(id), id == 1 ? "bar" : ""});
    cache.SetMachine(m);

    adminCookie = signIn(1, "root", "admin", adminSession);
    userCookie = signIn(2, "anna", "user", userSession);
    user2Cookie = signIn(2, "anna", "user", user2Session);
  }

  ~Site() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    (void)http.Shutdown(ctx);
    cancel();
    hub.reset();
  }

  std::string signIn(int64_t id, const std::string& name, const std::string& role,
                     const std::string& sid) {
    User u;
    u.ID = id;
    u.Username = name;
    u.Role = role;
    sessions.PutUser(u);
    sessions.PutSession({sid, id, clock.Now(), clock.Now(), clock.Now() + 12h});
    return "tolvane_session=" + *tokens.Issue(sid, id, clock.Now() + 12h);
  }

  // One scan cycle of the machine: the given tags with the given values.
  void update(const std::vector<std::pair<int64_t, decode::Value>>& vals,
              std::string_view quality = live::kGood) {
    std::vector<live::Value> vs;
    for (const auto& [id, v] : vals) {
      live::Value lv;
      lv.TagID = id;
      lv.V = v;
      lv.Q = std::string(quality);
      lv.TS = 1700000000000 + id;
      vs.push_back(std::move(lv));
    }
    live::Status st;
    st.Status = std::string(live::kOnline);
    st.TS = 1700000000000;
    cache.Update(1, vs, st);
  }

  // A connected /ws client of the cookie's user; fails the test when it cannot connect.
  std::unique_ptr<WsTestClient> connect(const std::string& cookie, int rcvbuf = 0,
                                        const std::string& target = "/ws") {
    auto c = std::make_unique<WsTestClient>();
    beast::error_code ec = c->Connect(addr, target, cookie, {}, rcvbuf);
    EXPECT_FALSE(ec) << ec.message();
    return c;
  }

  // Waits (bounded) until the hub counts n connections.
  bool waitClients(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (hub->Clients() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

}  // namespace kel::api::chantest
