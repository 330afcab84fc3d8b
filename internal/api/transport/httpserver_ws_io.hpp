// WebSocket connections (httpserver_ws.hpp): the write queue and the reads. Apart from the rest so
// that the TLS instantiation is spread over units that each compile quickly.
#pragma once

#include "internal/api/transport/httpserver_ws.hpp"

namespace kel::api::ws_detail {

template <class Stream>
void WsConn<Stream>::writeNext() {
  if (writes_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  Op& op = writes_.front();
  auto self = this->shared_from_this();
  auto next = [self](beast::error_code ec, size_t = 0) {
    Op finished = std::move(self->writes_.front());
    self->writes_.pop_front();
    finished.done->set_value(ec);
    if (ec) {
      // The stream is unusable after a failed write: fail what waits behind it.
      for (auto& rest : self->writes_) rest.done->set_value(ec);
      self->writes_.clear();
      self->writing_ = false;
      return;
    }
    self->writeNext();
  };
  switch (op.kind) {
    case OpKind::Text:
      ws_.text(true);
      ws_.async_write(net::buffer(op.data), next);
      break;
    case OpKind::Ping:
      ws_.async_ping(websocket::ping_data(op.data), [next](beast::error_code ec) { next(ec); });
      break;
    case OpKind::Close:
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(op.code), op.data),
                      [next](beast::error_code ec) { next(ec); });
      break;
  }
}

template <class Stream>
void WsConn<Stream>::readPart(const std::shared_ptr<std::promise<Result<WsMessage>>>& prom) {
  auto self = this->shared_from_this();
  ws_.async_read_some(rbuf_, 16 * 1024, [self, prom](beast::error_code ec, size_t) {
    if (ec) {
      self->rbuf_.consume(self->rbuf_.size());
      return prom->set_value(self->readError(ec));
    }
    if (self->rbuf_.size() > self->opts_.readLimit) {
      self->rbuf_.consume(self->rbuf_.size());
      self->startClose(1009, "message too big");
      return prom->set_value(Result<WsMessage>(kel::Err::New("websocket read: message too big")));
    }
    if (!self->ws_.is_message_done()) return self->readPart(prom);
    WsMessage m;
    m.data = beast::buffers_to_string(self->rbuf_.data());
    m.binary = self->ws_.got_binary();
    self->rbuf_.consume(self->rbuf_.size());
    prom->set_value(std::move(m));
  });
}

}  // namespace kel::api::ws_detail
