// The upgrade answer of WebSocket connections over TLS and the tunnel (httpserver_ws_accept.hpp),
// instantiated apart from the rest of the connection to keep each unit quick.
#include "internal/api/transport/httpserver_ws_accept.hpp"

namespace kel::api::ws_detail {

template void WsConn<AnyStream>::Accept(http::request<http::string_body>, const Headers&,
                                        WebSocketSession, uint64_t);

}  // namespace kel::api::ws_detail
