// The upgrade answer of WebSocket connections over TLS (httpserver_ws_accept.hpp),
// instantiated apart from the rest of the connection to keep each unit quick.
#include "internal/api/httpserver_ws_accept.hpp"

namespace kel::api::ws_detail {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;
template void WsConn<TLSStream>::Accept(http::request<http::string_body>, const Headers&,
                                        WebSocketSession);

}  // namespace kel::api::ws_detail
