// The writes and reads of WebSocket connections over TLS and the tunnel (httpserver_ws_io.hpp),
// instantiated apart from the rest of the connection to keep each unit quick.
#include "internal/api/transport/httpserver_ws_io.hpp"

namespace kel::api::ws_detail {

template void WsConn<AnyStream>::writeNext();
template void WsConn<AnyStream>::readPart(const std::shared_ptr<std::promise<Result<WsMessage>>>&);

}  // namespace kel::api::ws_detail
