// WebSocket connections over plain TCP (httpserver_ws.hpp).
#include "internal/api/httpserver_ws_accept.hpp"
#include "internal/api/httpserver_ws_io.hpp"

namespace kel::api {

// Compiles the template for plain TCP streams here, so that code seeing only its declaration can
// link to it.
template void StartWebSocket<beast::tcp_stream>(std::shared_ptr<HTTPServer::Shared>,
                                                beast::tcp_stream, http::request<http::string_body>,
                                                Response, std::string);

}  // namespace kel::api
