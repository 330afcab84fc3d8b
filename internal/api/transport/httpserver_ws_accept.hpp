// WebSocket connections (httpserver_ws.hpp): the upgrade answer. Apart from the rest so that
// the TLS instantiation is spread over units that each compile quickly.
#pragma once

#include "internal/api/transport/httpserver_ws.hpp"

namespace kel::api::ws_detail {

template <class Stream>
void WsConn<Stream>::Accept(http::request<http::string_body> req, const Headers& extra,
                            WebSocketSession session, uint64_t id) {
  req_ = std::move(req);
  ws_.read_message_max(0);  // readPart applies opts_.readLimit
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout{opts_.handshakeTimeout,
                                                 websocket::stream_base::none(), false});
  std::vector<std::pair<std::string, std::string>> hdrs;
  for (const auto& [k, v] : extra.Fields()) {
    if (EqualFold(k, "Content-Type") || EqualFold(k, "Content-Length") ||
        EqualFold(k, "Connection") || EqualFold(k, "Upgrade") || k.rfind("Sec-WebSocket", 0) == 0)
      continue;
    hdrs.emplace_back(k, v);
  }
  ws_.set_option(
      websocket::stream_base::decorator([hdrs = std::move(hdrs)](websocket::response_type& res) {
        for (const auto& [k, v] : hdrs) res.insert(k, v);
      }));
  // The stream lives inside this object, so the callback may hold a plain pointer.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pongSeen();
  });
  auto self = this->shared_from_this();
  ws_.async_accept(req_, [self, id, session = std::move(session)](beast::error_code ec) mutable {
    auto sh = self->sh_;
    if (ec) {
      self->dropNow();
      return sh->SessionEnded(id);
    }
    std::lock_guard lock(sh->mu);
    sh->wsThreads.emplace(id, std::thread([self, id, session = std::move(session)]() mutable {
                            try {
                              session(*self);
                            } catch (...) {
                              core::RecordPanic(core::Context(), self->sh_->opt.log,
                                                "websocket session",
                                                core::PanicText(std::current_exception()));
                            }
                            self->Finish();
                            // Nothing of the session is left when its end is told.
                            session = nullptr;
                            auto sh = self->sh_;
                            self.reset();
                            sh->SessionEnded(id);
                          }));
  });
}

}  // namespace kel::api::ws_detail
