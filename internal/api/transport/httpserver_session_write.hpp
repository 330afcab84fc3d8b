// The writing steps of the HTTP connection (httpserver_session.hpp): plain errors,
// whole and streamed answers. Apart from the rest so that the TLS instantiation is
// spread over units that each compile quickly.
#pragma once

#include "internal/api/transport/httpserver_session.hpp"

namespace kel::api::session_detail {

// Answers with a short text such as "413 " plus its status text, then gives up the connection
// whether or not the write worked. The message sits in plain_ because the asynchronous write still
// reads it after this method has returned.
template <class Stream>
void Session<Stream>::plainError(int status, bool thenClose) {
  plain_.emplace(static_cast<http::status>(status), 11);
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  plain_->set(http::field::content_type, "text/plain; charset=utf-8");
  plain_->set(http::field::connection, "close");
  plain_->body() = text;
  plain_->prepare_payload();
  plain_->keep_alive(!thenClose);
  lowest(stream_).expires_after(sh_->opt.ioTimeout);
  http::async_write(stream_, *plain_,
                    [self = this->shared_from_this()](beast::error_code ec, size_t) {
                      // After a refused body the client may still be sending, so a delivered
                      // answer ends through lingerClose; a failed write closes directly.
                      if (!ec && self->tooLarge_) return self->lingerClose();
                      self->close();
                    });
}

template <class Stream>
void Session<Stream>::writeResponse() {
  if (sendFailed_) {
    resp_ = Response{};
    return endRequest(false);
  }
  // What the worker sent already (sendNow) is skipped.
  const size_t head = std::min(sent_, wireHead_.size());
  // sent_ counts header and body bytes as one run. With a 200-byte header and sent_ at 250, head
  // is 200 and body is 50, so writing resumes at body byte 50.
  const size_t body = std::min(sent_ - head, resp_.Body().size());
  if (head == wireHead_.size() && body == resp_.Body().size()) {
    resp_ = Response{};
    return endRequest(keepAliveResp_);
  }
  lowest(stream_).expires_after(sh_->opt.ioTimeout);
  // TLS sends each buffer as records of its own: one buffer saves a record per answer.
  if constexpr (std::is_same_v<Stream, AnyStream>) {
    if (stream_.IsTLS()) {
      // Drops the header bytes already sent and appends the unsent body, leaving exactly the
      // remainder in one buffer.
      wireHead_.erase(0, head);
      wireHead_.append(resp_.Body(), body);
      net::async_write(stream_, net::buffer(wireHead_),
                       [self = this->shared_from_this()](beast::error_code ec, size_t) {
                         self->resp_ = Response{};
                         self->endRequest(!ec && self->keepAliveResp_);
                       });
      return;
    }
  }
  // Both buffers only point into wireHead_ and resp_, so resp_ is reset in the completion handler
  // and not before.
  std::array<net::const_buffer, 2> bufs{net::buffer(wireHead_) + head,
                                        net::buffer(resp_.Body()) + body};
  net::async_write(stream_, bufs, [self = this->shared_from_this()](beast::error_code ec, size_t) {
    self->resp_ = Response{};
    self->endRequest(!ec && self->keepAliveResp_);
  });
}

// Ends a chunked answer: whatever the handler wrote after its last flush goes out as one chunk,
// then the zero-length last chunk. A HEAD answer has no body, so not even the last chunk may
// follow its header.
template <class Stream>
void Session<Stream>::finishStream() {
  if (head_) return endRequest(streamKeepAlive_);
  auto tail = std::make_shared<std::string>(std::move(resp_.MutableBody()));
  auto last = [self = this->shared_from_this()](beast::error_code ec, size_t) {
    self->endRequest(!ec && self->streamKeepAlive_);
  };
  lowest(stream_).expires_after(sh_->opt.ioTimeout);
  // A chunk of size zero marks the end of the body, so an empty tail must not be sent as a chunk
  // of its own.
  if (tail->empty()) {
    net::async_write(stream_, http::make_chunk_last(), last);
    return;
  }
  net::async_write(stream_, http::make_chunk(net::buffer(*tail)),
                   [self = this->shared_from_this(), tail, last](beast::error_code ec, size_t n) {
                     if (ec) return last(ec, n);
                     net::async_write(self->stream_, http::make_chunk_last(), last);
                   });
}

// Sends one piece of a streamed answer and reports through done, which is set once on every path.
// data is a view that is not copied here, so its bytes must stay valid until then. The first call
// sends the header, and status matters only there.
template <class Stream>
void Session<Stream>::sendPiece(int status, std::string_view data,
                                const std::shared_ptr<std::promise<beast::error_code>>& done) {
  if (closed_) {
    done->set_value(net::error::not_connected);
    return;
  }
  auto afterHeader = [self = this->shared_from_this(), data, done]() {
    if (data.empty() || self->head_) {  // HEAD: the header alone
      done->set_value({});
      return;
    }
    self->lowestExpire();
    net::async_write(self->stream_, http::make_chunk(net::buffer(data)),
                     [done](beast::error_code ec, size_t) { done->set_value(ec); });
  };
  if (streamHdr_) return afterHeader();
  streamHdr_.emplace();
  fillHeader(streamHdr_->base(), status);
  streamHdr_->chunked(true);
  // Decided once, with the header that announces it; finishStream later follows the same value.
  streamKeepAlive_ = keepAliveNow();
  streamHdr_->keep_alive(streamKeepAlive_);
  sr_.emplace(*streamHdr_);
  lowestExpire();
  http::async_write_header(stream_, *sr_, [afterHeader, done](beast::error_code ec, size_t) {
    if (ec) return done->set_value(ec);
    afterHeader();
  });
}

}  // namespace kel::api::session_detail
