// The tunnel client's reconnect loop, one tunnel's life and the relayed-request rules.
#include "internal/remote/remote.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <future>
#include <thread>

#include "internal/api/middleware.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/platform/mux/session.hpp"
#include "internal/remote/dial.hpp"

namespace kel::remote {

namespace net = boost::asio;

Result<std::string> PublicURL(std::string_view relay, std::string_view site) {
  auto bad = [&] {
    return kel::Err::Newf("relay address {}: use https://relay-host",
                          core::Quote(WithoutUserInfo(relay)));
  };
  auto u = boost::urls::parse_uri(relay);
  if (!u) return bad();
  std::string scheme(u->scheme());
  if ((scheme != "https" && scheme != "http") || u->host().empty()) return bad();
  std::string out = scheme + "://" + std::string(site) + "." + std::string(u->encoded_host());
  if (u->has_port()) out += ":" + std::string(u->port());
  return out;
}

bool ViaRelay(const api::Request& r) { return api::viaRelay(r); }

std::string ClientAddress(std::string_view header) {
  std::string_view v = core::TrimSpace(header);
  boost::system::error_code ec;
  net::ip::address a = net::ip::make_address(std::string(v), ec);
  if (ec || v.empty() || a.is_loopback()) return "0.0.0.0:0";
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
      auto v4 = net::ip::make_address_v4(net::ip::v4_mapped, v6);
      if (v4.is_loopback()) return "0.0.0.0:0";
      return v4.to_string() + ":0";
    }
    auto bytes = v6.to_bytes();
    for (size_t i = 8; i < 16; i++) bytes[i] = 0;
    return "[" + net::ip::address_v6(bytes).to_string() + "]:0";
  }
  return a.to_string() + ":0";
}

api::Handler Client::Trusted(api::Handler next) const {
  auto handler = std::make_shared<api::Handler>(std::move(next));
  return [handler](api::Response& w, api::Request& r) {
    r.remoteAddr = ClientAddress(r.header.Get("X-Relay-Client-Ip"));
    r.ctx = api::WithViaRelay(r.ctx);
    r.tls = r.header.Get("X-Relay-Proto") == "https";
    r.header.Del("X-Relay-Client-Ip");
    r.header.Del("X-Relay-Proto");
    r.header.Del("X-Relay-Site");
    (*handler)(w, r);
  };
}

bool Client::isPaused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

api::RemoteStatus Client::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Client::wakeLocked() {
  wake_ = true;
  if (cancelSleep_) cancelSleep_();
}

void Client::SetPaused(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
  status_.Paused = paused;
  if (paused) {
    status_.Connected = false;
    if (dropLine_) dropLine_();
  }
  wakeLocked();
}

void Client::sleep(const core::Context& ctx, core::Duration d) {
  auto [sctx, cancel] = core::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    if (wake_) {
      wake_ = false;
      cancel();
      return;
    }
    cancelSleep_ = cancel;
  }
  clock->Sleep(sctx, d);
  std::lock_guard lock(mu_);
  cancelSleep_ = nullptr;
  wake_ = false;
  cancel();
}

void Client::Run(const core::Context& ctx) {
  core::Logger log = Log;  // an empty logger writes to the process default
  {
    std::lock_guard lock(mu_);
    status_.Enabled = true;
    auto pub = PublicURL(Relay, Site);
    status_.PublicURL = pub ? *pub : std::string();
  }
  const std::string relayText = WithoutUserInfo(Relay);
  core::Duration backoff = std::chrono::seconds(1);
  while (!ctx.Done()) {
    if (isPaused()) {
      log.Info("remote access: switched off by the administrator");
      while (isPaused() && !ctx.Done()) sleep(ctx, std::chrono::hours(24));
      backoff = std::chrono::seconds(1);
      continue;
    }
    core::SteadyTime start = clock->Steady();
    kel::Err err = once(ctx);
    if (ctx.Done()) break;
    if (isPaused()) continue;
    std::string text = err ? err.Text() : "lost";
    set([&](api::RemoteStatus& s) {
      s.Connected = false;
      s.LastError = text;
    });
    core::Duration wait =
        clock->Steady() - start > std::chrono::seconds(60) ? std::chrono::seconds(1) : backoff;
    log.Warn("remote access: not connected to the relay",
             {{"relay", relayText}, {"retryIn", core::DurationText(wait)}, {"err", text}});
    sleep(ctx, wait);
    backoff = std::min<core::Duration>(wait * 2, std::chrono::seconds(60));
  }
  set([](api::RemoteStatus& s) { s.Connected = false; });
}

kel::Err Client::once(const core::Context& parent) {
  auto [ctx, cancel] = core::WithCancel(parent);
  struct Clear {
    Client* c;
    core::CancelFunc cancel;
    ~Clear() {
      {
        std::lock_guard lock(c->mu_);
        c->dropLine_ = nullptr;
      }
      cancel();
    }
  } clear{this, cancel};
  {
    std::lock_guard lock(mu_);
    dropLine_ = cancel;
    if (paused_) return {};
  }

  net::io_context ioc;
  auto guard = net::make_work_guard(ioc);
  std::thread io([&ioc] { ioc.run(); });
  struct Join {
    net::io_context& ioc;
    std::thread& t;
    net::executor_work_guard<net::io_context::executor_type>& g;
    ~Join() {
      g.reset();
      ioc.stop();
      if (t.joinable()) t.join();
    }
  } join{ioc, io, guard};

  DialRequest dr{Relay, Site, Key, Proxy, std::chrono::milliseconds(20'000), clock, extraCAPEM};
  auto tr = Dial(ctx, ioc, dr);
  if (!tr) {
    if (auto* a = kel::As<RelayAnswer>(tr.err())) {
      if (a->status == 401) return kel::Err::New("the relay refused the site name or key");
      if (a->status == 404) return kel::Err::New("the relay does not know this site");
    }
    return tr.err();
  }

  platform::mux::Options mo;
  mo.tick = muxTick;
  mo.now = [c = clock] { return c->Steady(); };
  auto session = platform::mux::Session::Start(ioc.get_executor(), std::move(*tr), mo);

  std::string pub;
  {
    std::lock_guard lock(mu_);
    status_.Connected = !paused_;
    status_.Since = clock->Now();
    status_.LastError.clear();
    pub = status_.PublicURL;
  }
  Log.Info("remote access: connected to the relay", {{"publicUrl", pub}});

  api::HTTPServerOptions so;
  so.readHeaderTimeout = std::chrono::seconds(10);
  so.idleTimeout = std::chrono::seconds(120);
  // Reading a plain relayed request's body is held to the read limit; an upgraded
  // WebSocket has no deadline.
  so.ioTimeout = readLimit;
  so.ioThreads = 1;
  so.log = Log;
  api::HTTPServer server(so);
  if (kel::Err err = server.Start()) {
    session->Close();
    return err;
  }
  core::Context base = Base ? *Base : ctx;
  api::Handler trusted = Trusted(Handler);
  auto handler =
      std::make_shared<const api::Handler>([trusted, base](api::Response& w, api::Request& r) {
        r.ctx = base;
        trusted(w, r);
      });

  struct Watch {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
  };
  auto watch = std::make_shared<Watch>();
  session->OnEnd([watch](kel::Err) {
    std::lock_guard lock(watch->m);
    watch->ended = true;
    watch->cv.notify_all();
  });
  auto acceptNext = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weakNext = acceptNext;
  api::HTTPServer* srv = &server;
  *acceptNext = [session, weakNext, srv, handler] {
    session->AsyncAccept(
        [weakNext, srv, handler](platform::mux::ErrorCode ec, platform::mux::Stream st) {
          if (ec) return;
          srv->Adopt(std::move(st), handler);
          if (auto next = weakNext.lock()) (*next)();
        });
  };
  (*acceptNext)();

  // The watcher: the tunnel's context ends or the session shuts down.
  {
    core::DoneRegistration reg = ctx.OnDone([watch] {
      std::lock_guard lock(watch->m);
      watch->cv.notify_all();
    });
    std::unique_lock lock(watch->m);
    watch->cv.wait(lock, [&] { return watch->ended || ctx.Done(); });
  }
  auto [sctx, scancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  (void)server.Shutdown(sctx);
  scancel();
  session->Close();
  acceptNext.reset();
  // A moment for the go-away to leave before the I/O thread stops.
  auto flushed = std::make_shared<std::promise<void>>();
  auto f = flushed->get_future();
  session->OnEnd([flushed](kel::Err) { flushed->set_value(); });
  f.wait_for(std::chrono::milliseconds(200));
  return {};
}

}  // namespace kel::remote
