// The writes and reads of WebSocket connections over plain TCP (httpserver_ws_io.hpp),
// instantiated apart from the rest of the connection to keep each unit quick.
#include "internal/api/transport/httpserver_ws_io.hpp"

namespace kel::api::ws_detail {

template void WsConn<beast::tcp_stream>::writeNext();
template void WsConn<beast::tcp_stream>::readPart(
    const std::shared_ptr<std::promise<Result<WsMessage>>>&);

}  // namespace kel::api::ws_detail
