// WebSocket connections over TLS (httpserver_ws.hpp), apart from the plain ones, with
// the upgrade answer and the reads and writes in units of their own
// (wsconn_tls_accept.cpp, wsconn_tls_io.cpp), so that each compiles quickly.
#include "internal/api/httpserver_ws.hpp"

namespace kel::api {

template void StartWebSocket<beast::ssl_stream<beast::tcp_stream>>(
    std::shared_ptr<HTTPServer::Shared>, beast::ssl_stream<beast::tcp_stream>,
    http::request<http::string_body>, Response, std::string);

}  // namespace kel::api
