// The writes and reads of WebSocket connections over TLS (httpserver_ws_io.hpp),
// instantiated apart from the rest of the connection to keep each unit quick.
#include "internal/api/httpserver_ws_io.hpp"

namespace kel::api::ws_detail {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;
template void WsConn<TLSStream>::writeNext();
template void WsConn<TLSStream>::readPart(const std::shared_ptr<std::promise<Result<WsMessage>>>&);

}  // namespace kel::api::ws_detail
