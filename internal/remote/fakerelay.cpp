// The test relay: Beast on the accepting side of the WebSocket, the multiplexer in the
// opening role over it.
#include "internal/remote/fakerelay.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <future>

#include "internal/remote/wstransport.hpp"

namespace kel::remote {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

FakeRelay::FakeRelay() : acc_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
  acceptNext();
  th_ = std::thread([this] { ioc_.run(); });
}

FakeRelay::~FakeRelay() {
  net::post(ioc_, [this] {
    acc_.close();
    if (session_) session_->Close();
    session_.reset();
  });
  std::this_thread::yield();
  ioc_.stop();
  th_.join();
}

std::string FakeRelay::Address() const {
  return "http://127.0.0.1:" + std::to_string(acc_.local_endpoint().port());
}

void FakeRelay::Refuse(int status) {
  std::lock_guard lock(mu_);
  refuse_ = status;
}

void FakeRelay::acceptNext() {
  acc_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (ec) return;
    // Small frames (an opening, then the request) go out at once, as from a real relay.
    s.set_option(tcp::no_delay(true), ec);
    // The upgrade request is read blocking on a thread of its own, then the stream
    // goes back to the relay's I/O thread.
    std::thread([this, s = std::move(s)]() mutable {
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(s, buf, req, ec);
      if (ec) return;
      int refuse;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({std::string(req.target()), std::string(req[http::field::authorization]),
                         std::string(req["X-Relay-Site"])});
        refuse = refuse_;
        cv_.notify_all();
      }
      if (refuse) {
        http::response<http::string_body> res{static_cast<http::status>(refuse), 11};
        res.body() = "no";
        res.prepare_payload();
        http::write(s, res, ec);
        return;
      }
      websocket::stream<beast::tcp_stream> ws(beast::tcp_stream(std::move(s)));
      ws.accept(req, ec);
      if (ec) return;
      net::post(ioc_, [this, ws = std::move(ws)]() mutable {
        platform::mux::Options o;
        o.opener = true;
        auto t = std::make_unique<WsTransport<websocket::stream<beast::tcp_stream>>>(std::move(ws));
        auto sess = platform::mux::Session::Start(ioc_.get_executor(), std::move(t), o);
        std::lock_guard lock(mu_);
        session_ = sess;
        sess->OnEnd([this, sess](kel::Err) {
          std::lock_guard lock(mu_);
          if (session_ == sess) session_.reset();
          cv_.notify_all();
        });
        cv_.notify_all();
      });
    }).detach();
    acceptNext();
  });
}

bool FakeRelay::WaitDials(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= n; });
}

std::vector<FakeRelay::Seen> FakeRelay::Dials() {
  std::lock_guard lock(mu_);
  return seen_;
}

bool FakeRelay::WaitTunnel(bool up) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20),
                      [&] { return (session_ && !session_->Ended()) == up; });
}

platform::mux::Stream FakeRelay::Open() {
  std::shared_ptr<platform::mux::Session> s;
  {
    std::lock_guard lock(mu_);
    s = session_;
  }
  if (!s) return {};
  std::promise<platform::mux::Stream> p;
  s->AsyncOpen([&](platform::mux::ErrorCode ec, platform::mux::Stream st) {
    p.set_value(ec ? platform::mux::Stream() : st);
  });
  auto f = p.get_future();
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {};
  return f.get();
}

namespace {

// One request on its stream, all of it on the relay's thread.
struct Exchange {
  std::string raw, out;
  std::array<char, 16384> buf;
  platform::mux::Stream st;
  std::promise<void> done;
};

void readAll(const std::shared_ptr<Exchange>& ex) {
  ex->st.async_read_some(net::buffer(ex->buf), [ex](boost::system::error_code ec, size_t n) {
    ex->out.append(ex->buf.data(), n);
    if (!ec) return readAll(ex);
    ex->st.Close();
    ex->done.set_value();
  });
}

}  // namespace

std::string FakeRelay::Request(const std::string& raw) {
  std::shared_ptr<platform::mux::Session> s;
  {
    std::lock_guard lock(mu_);
    s = session_;
  }
  if (!s) return {};
  // Opened, written, read and closed on the relay's thread, handed over once each way,
  // as a relay forwards a browser's request without a thread of its own per request.
  auto ex = std::make_shared<Exchange>();
  ex->raw = raw;
  auto answered = ex->done.get_future();
  net::post(ioc_, [s, ex] {
    s->AsyncOpen([ex](platform::mux::ErrorCode ec, platform::mux::Stream st) {
      if (ec) return ex->done.set_value();
      ex->st = st;
      net::async_write(ex->st, net::buffer(ex->raw), [ex](boost::system::error_code ec, size_t) {
        if (!ec) return readAll(ex);
        ex->st.Close();
        ex->done.set_value();
      });
    });
  });
  // Past the wait the exchange goes on by itself and closes its stream at its end.
  if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {};
  return ex->out;
}

void FakeRelay::Drop() {
  std::shared_ptr<platform::mux::Session> s;
  {
    std::lock_guard lock(mu_);
    s = session_;
  }
  if (s) s->Close();
}

}  // namespace kel::remote
