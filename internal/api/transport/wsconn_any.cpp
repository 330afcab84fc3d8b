// WebSocket connections over TLS and the tunnel (httpserver_ws.hpp), apart from the plain
// ones, with the upgrade answer and the reads and writes in units of their own
// (wsconn_any_accept.cpp, wsconn_any_io.cpp), so that each compiles quickly.
#include "internal/api/transport/httpserver_ws.hpp"

namespace kel::api {

template void StartWebSocket<AnyStream>(std::shared_ptr<HTTPServer::Shared>, AnyStream,
                                        http::request<http::string_body>, Response, std::string);

}  // namespace kel::api
