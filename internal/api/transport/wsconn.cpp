// WebSocket connections over plain TCP (httpserver_ws.hpp), with the upgrade answer and
// the reads and writes in units of their own (wsconn_accept.cpp, wsconn_io.cpp), so that
// each compiles quickly.
#include "internal/api/transport/httpserver_ws.hpp"

namespace kel::api {

template void StartWebSocket<beast::tcp_stream>(std::shared_ptr<HTTPServer::Shared>,
                                                beast::tcp_stream, http::request<http::string_body>,
                                                Response, std::string);

}  // namespace kel::api
