// WebSocket connections on Beast, shared by the units that instantiate them for plain
// and TLS or tunnel streams (wsconn.cpp, wsconn_any*.cpp); the upgrade answer, writes and reads
// are defined in httpserver_ws_accept.hpp and httpserver_ws_io.hpp. Each call of the blocking
// WebSocket interface posts its operation onto the connection's strand and waits for
// the result, so a session function written as plain sequential code (reader, writer,
// pinger threads) drives an asynchronous stream. One write is in flight at a time; the
// rest queue.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <future>

#include "internal/api/transport/httpserver_impl.hpp"
#include "internal/api/transport/wsframeguard.hpp"
#include "internal/core/supervise.hpp"

namespace kel::api {

namespace websocket = beast::websocket;

namespace ws_detail {

inline const kel::Err& errDropped() {
  static const kel::Err e = kel::Err::New("websocket: connection dropped");
  return e;
}

// Waits for fut, dropping the connection when timeout (above zero) passes first; gives
// up when the I/O threads have stopped, since nothing completes the operation then.
template <class T, class DropFn>
std::optional<T> waitOp(std::future<T>& fut, core::Duration timeout,
                        const std::atomic<bool>& ioStopped, DropFn drop) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool dropped = false;
  while (true) {
    auto slice = std::chrono::milliseconds(100);
    if (timeout > core::Duration(0) && !dropped) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= core::Duration(0)) {
        drop();
        dropped = true;
      } else if (left < slice) {
        slice = std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                std::chrono::milliseconds(1);
      }
    }
    if (fut.wait_for(slice) == std::future_status::ready) return fut.get();
    if (ioStopped) return std::nullopt;
  }
}

template <class Stream>
class WsConn final : public WebSocket,
                     public Conn,
                     public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(std::shared_ptr<HTTPServer::Shared> sh, Stream stream, std::string remote,
         WebSocketOptions opts)
      : sh_(std::move(sh)), ws_(std::move(stream)), remote_(std::move(remote)), opts_(opts) {}

  ~WsConn() override { sh_->Remove(this); }

  // On the strand: answers the upgrade, then starts the thread of session id.
  void Accept(http::request<http::string_body> req, const Headers& extra, WebSocketSession session,
              uint64_t id);

  Result<WsMessage> Read(const core::Context& ctx, core::Duration timeout) override {
    auto prom = std::make_shared<std::promise<Result<WsMessage>>>();
    auto fut = prom->get_future();
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self, prom] {
      if (self->dropped_) return prom->set_value(Result<WsMessage>(errDropped()));
      self->readPart(prom);
    });
    core::DoneRegistration reg = ctx.OnDone([self] { self->Drop(); });
    auto got = waitOp(fut, timeout, sh_->ioStopped, [self] { self->Drop(); });
    if (!got) return errDropped();
    return std::move(*got);
  }

  kel::Err WriteText(std::string_view text, core::Duration timeout) override {
    return write({OpKind::Text, std::string(text), 0, nullptr}, timeout, "websocket write");
  }

  kel::Err Ping(core::Duration timeout) override {
    auto pong = std::make_shared<std::promise<void>>();
    auto pongFut = pong->get_future();
    {
      std::lock_guard lock(pingMu_);
      pongWait_ = pong;
    }
    auto start = std::chrono::steady_clock::now();
    if (kel::Err err = write({OpKind::Ping, "kel", 0, nullptr}, timeout, "websocket ping"))
      return err;
    if (!waitReady(pongFut, start + timeout))
      return kel::Err::New("websocket ping: no pong in time");
    return {};
  }

  kel::Err Close(int code, std::string_view reason) override {
    std::shared_future<beast::error_code> done;
    {
      std::lock_guard lock(closeMu_);
      if (closeDone_.valid()) return {};
      auto prom = std::make_shared<std::promise<beast::error_code>>();
      closeDone_ = prom->get_future().share();
      done = closeDone_;
      std::string r(reason.substr(0, 123));  // a control frame holds 125 bytes (RFC 6455 5.5)
      net::post(ws_.get_executor(), [self = this->shared_from_this(),
                                     op = Op{OpKind::Close, std::move(r), code, prom}]() mutable {
        self->enqueue(std::move(op));
      });
    }
    return waitClose(done);
  }

  void Drop() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->dropNow(); });
  }

  const std::string& RemoteAddr() const override { return remote_; }

  void Stop() override { Drop(); }
  void StopIfIdle() override {}

 private:
  // On the strand: the closing handshake, unless one was asked for already.
  void startClose(int code, std::string reason) {
    std::lock_guard lock(closeMu_);
    if (closeDone_.valid()) return;
    auto prom = std::make_shared<std::promise<beast::error_code>>();
    closeDone_ = prom->get_future().share();
    enqueue(Op{OpKind::Close, std::move(reason), code, prom});
  }

  // Waits for fut until the deadline; false also when the I/O threads have stopped,
  // since nothing completes it then.
  template <class Future>
  bool waitReady(Future& fut, std::chrono::steady_clock::time_point until) {
    for (;;) {
      auto left = until - std::chrono::steady_clock::now();
      auto slice = std::min<core::Duration>(std::max(left, core::Duration(0)),
                                            std::chrono::milliseconds(100));
      if (fut.wait_for(slice) == std::future_status::ready) return true;
      if (sh_->ioStopped || left <= core::Duration(0)) return false;
    }
  }

  kel::Err waitClose(std::shared_future<beast::error_code> done) {
    if (!waitReady(done, std::chrono::steady_clock::now() + opts_.closeTimeout)) {
      Drop();
      return kel::Err::New("websocket close: the peer did not answer in time");
    }
    if (beast::error_code ec = done.get(); ec && ec != net::error::eof)
      return kel::Err::Newf("websocket close: {}", ec.message());
    return {};
  }

 public:
  // At the end of the session: a closing handshake under way may finish first.
  void Finish() {
    std::shared_future<beast::error_code> done;
    {
      std::lock_guard lock(closeMu_);
      done = closeDone_;
    }
    if (done.valid()) (void)waitClose(done);
    Drop();
  }

 private:
  enum class OpKind { Text, Ping, Close };
  struct Op {
    OpKind kind;
    std::string data;
    int code;
    std::shared_ptr<std::promise<beast::error_code>> done;
  };

  kel::Err write(Op op, core::Duration timeout, const char* what) {
    op.done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = op.done->get_future();
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(),
              [self, op = std::move(op)]() mutable { self->enqueue(std::move(op)); });
    auto ec = waitOp(fut, timeout, sh_->ioStopped, [self] { self->Drop(); });
    if (!ec) return errDropped();
    if (*ec) return kel::Err::Newf("{}: {}", what, ec->message());
    return {};
  }

  void enqueue(Op op) {
    if (dropped_) return op.done->set_value(net::error::not_connected);
    writes_.push_back(std::move(op));
    if (!writing_) writeNext();
  }

  void writeNext();

  // Reads a message piece by piece, so that our own limit, not Beast's, decides a
  // message is too big: Beast's own refusal tears the socket down with the rest of the
  // message unread, and the peer's stack then loses the 1009 close frame to a reset.
  void readPart(const std::shared_ptr<std::promise<Result<WsMessage>>>& prom);

  Result<WsMessage> readError(beast::error_code ec) {
    if (ec == websocket::error::closed)
      return kel::Err::Of(WsClosed(ws_.reason().code, std::string(ws_.reason().reason.c_str())));
    if (ec == websocket::error::message_too_big)
      return kel::Err::New("websocket read: message too big");
    return kel::Err::Newf("websocket read: {}", ec.message());
  }

  void pongSeen() {
    std::shared_ptr<std::promise<void>> p;
    {
      std::lock_guard lock(pingMu_);
      p = std::move(pongWait_);
    }
    if (p) p->set_value();
  }

  void dropNow() {
    if (dropped_) return;
    dropped_ = true;
    closeTransport(beast::get_lowest_layer(ws_));
  }

  std::shared_ptr<HTTPServer::Shared> sh_;
  websocket::stream<FrameGuard<Stream>> ws_;
  std::string remote_;
  WebSocketOptions opts_;
  http::request<http::string_body> req_;
  beast::flat_buffer rbuf_;
  std::deque<Op> writes_;  // on the strand only
  bool writing_ = false;
  bool dropped_ = false;  // on the strand only
  std::mutex closeMu_;
  std::shared_future<beast::error_code> closeDone_;  // set once a close was asked for
  std::mutex pingMu_;
  std::shared_ptr<std::promise<void>> pongWait_;
};

}  // namespace ws_detail

template <class Stream>
void StartWebSocket(std::shared_ptr<HTTPServer::Shared> sh, Stream stream,
                    http::request<http::string_body> req, Response resp, std::string remote) {
  const Response::Upgrade* up = resp.UpgradeInfo();
  auto conn = std::make_shared<ws_detail::WsConn<Stream>>(sh, std::move(stream), std::move(remote),
                                                          up->opts);
  uint64_t id;
  {
    // The upgrade counts as a running session from here on, so that a shut-down never
    // misses one whose handshake is still under way.
    std::lock_guard lock(sh->mu);
    if (sh->shuttingDown || sh->conns.size() >= sh->opt.maxConnections + 1) return;
    sh->conns.emplace(conn.get(), conn);
    ++sh->wsRunning;
    id = ++sh->wsLastID;
  }
  conn->Accept(std::move(req), resp.Header(), up->session, id);
}

}  // namespace kel::api
