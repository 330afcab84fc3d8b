// The reading steps of the HTTP connection (httpserver_session.hpp): the TLS handshake,
// request headers and bodies. Apart from the rest so that the TLS instantiation is
// spread over units that each compile quickly.
#pragma once

#include "internal/api/transport/httpserver_session.hpp"

namespace kel::api::session_detail {

template <class Stream>
void Session<Stream>::Run() {
  net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
    if constexpr (std::is_same_v<Stream, AnyStream>) {
      if (self->stream_.IsTLS()) {
        lowest(self->stream_).expires_after(self->sh_->opt.readHeaderTimeout);
        self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec) return self->close();
          self->readHeader();
        });
        return;
      }
    }
    self->readHeader();
  });
}

template <class Stream>
void Session<Stream>::awaitNext() {
  idle_ = true;
  if (sh_->ShuttingDown()) return close();
  if (buf_.size() > 0) return readHeader();
  auto spent = std::exchange(idleSpent_, std::chrono::milliseconds(0));
  if (spent >= sh_->opt.idleTimeout) return close();
  lowest(stream_).expires_after(sh_->opt.idleTimeout - spent);
  stream_.async_read_some(buf_.prepare(4096),
                          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return self->close();
                            self->buf_.commit(n);
                            self->readHeader();
                          });
}

template <class Stream>
void Session<Stream>::readHeader() {
  idle_ = buf_.size() == 0;
  startParser();
  continueHeader();
}

template <class Stream>
void Session<Stream>::startParser() {
  parser_.emplace();
  parser_->header_limit(sh_->opt.maxHeaderBytes);
  // The request's own limit is known only from its header (onHeader).
  parser_->body_limit(boost::none);
  tooLarge_ = false;
}

template <class Stream>
void Session<Stream>::continueHeader() {
  beast::error_code pec;
  if (parseBuffered(false, pec) || pec) return onHeader(pec);
  lowest(stream_).expires_after(sh_->opt.readHeaderTimeout);
  http::async_read_header(
      stream_, buf_, *parser_,
      [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

template <class Stream>
void Session<Stream>::onHeader(beast::error_code ec) {
  idle_ = false;
  if (ec == http::error::header_limit) return plainError(431, true);
  // A Content-Length over the body limit fails while the header is read.
  if (ec == http::error::body_limit) return plainError(413, true);
  if (ec) {
    // A connection that ended or timed out between requests gets no answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::timed_out || ec == net::error::operation_aborted ||
        ec == net::error::eof || closed_)
      return close();
    return plainError(400, true);
  }
  // The limit is decided before any of the body is read: nothing over it is buffered.
  limit_ = bodyLimit(parser_->get());
  if (auto len = parser_->content_length(); len && *len > limit_) {
    announced_ = *len;
    return refuseBody();
  }
  // A chunked body counts against it as it arrives.
  parser_->body_limit(limit_);
  if (parser_->is_done()) return dispatch();
  auto& req = parser_->get();
  if (EqualFold(req[http::field::expect], "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    lowest(stream_).expires_after(sh_->opt.ioTimeout);
    net::async_write(stream_, net::buffer(kContinue),
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->close();
                       self->readBody();
                     });
    return;
  }
  readBody();
}

template <class Stream>
void Session<Stream>::readBody() {
  parser_->eager(true);
  beast::error_code pec;
  bool done = parseBuffered(true, pec);
  if (pec == http::error::body_limit) return refuseBody();
  if (pec) return plainError(400, true);
  if (done) return dispatch();
  lowest(stream_).expires_after(sh_->opt.ioTimeout);
  http::async_read(stream_, buf_, *parser_,
                   [self = this->shared_from_this()](beast::error_code ec, size_t) {
                     if (ec == http::error::body_limit) return self->refuseBody();
                     if (ec) return self->close();
                     self->dispatch();
                   });
}

}  // namespace kel::api::session_detail
