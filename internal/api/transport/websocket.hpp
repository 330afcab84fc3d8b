// A WebSocket connection as handlers see it (RFC 6455): blocking reads and writes with
// time-outs, pings, the closing handshake and an abrupt drop. The socket layer
// implements it on Beast; a handler gets one through Response::AcceptWebSocket.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/api/http.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::api {

struct WebSocketOptions {
  // A message larger than this closes the connection with 1009 (RFC 6455 7.4.1).
  size_t readLimit = 64 * 1024;
  // The upgrade answer must be written within this time.
  std::chrono::milliseconds handshakeTimeout{10'000};
  // Close waits this long for the peer's close frame, then drops the socket.
  std::chrono::milliseconds closeTimeout{5'000};
};

struct WsMessage {
  std::string data;
  bool binary = false;
};

// The connection ended by a close frame, from the peer or after our own Close.
struct WsClosed final : ErrorValue {
  int code = 0;  // 1005 when the frame carried no status
  std::string reason;
  WsClosed(int c, std::string r) : code(c), reason(std::move(r)) {}
  std::string Text() const override;
};

// One accepted connection. Read is called by one thread at a time; WriteText, Ping,
// Close and Drop may be called from any thread, also while a Read waits. Writes are
// sent in the order they were called.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Waits for the next message. When ctx ends or timeout (when above zero) passes
  // first, the socket is dropped and the read fails. A message over the read limit
  // closes the connection with 1009 and fails; a close frame fails with WsClosed.
  virtual Result<WsMessage> Read(const core::Context& ctx, core::Duration timeout) = 0;
  // Sends one text message. A write not finished within timeout (when above zero)
  // drops the socket.
  virtual kel::Err WriteText(std::string_view text, core::Duration timeout) = 0;
  // Sends a ping and waits for its pong. The pong is seen only while a Read is
  // waiting (the reader processes control frames); an error on time-out.
  virtual kel::Err Ping(core::Duration timeout) = 0;
  // The closing handshake with status and reason, after the writes already asked for;
  // drops the socket when the peer does not answer within the close time-out. Later
  // calls do nothing.
  virtual kel::Err Close(int code, std::string_view reason) = 0;
  // Closes the socket at once, without a handshake; waiting calls fail.
  virtual void Drop() = 0;

  virtual const std::string& RemoteAddr() const = 0;
};

// What AcceptWebSocket leaves for the socket layer.
struct Response::Upgrade {
  WebSocketOptions opts;
  WebSocketSession session;
};

}  // namespace kel::api
