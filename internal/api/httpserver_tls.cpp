// HTTPS connections: the session instantiated for a TLS stream, kept apart from the
// plain one, and its reading and writing steps in units of their own
// (httpserver_tls_read.cpp, httpserver_tls_write.cpp), so that each compiles quickly.
#include "internal/api/httpserver_session.hpp"

namespace kel::api {

void ServeTLS(const std::shared_ptr<HTTPServer::Shared>& sh, tcp::socket socket, ssl::context& tls,
              std::shared_ptr<const Handler> handler, std::string remote) {
  session_detail::Serve(
      sh, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), tls),
      std::move(handler), std::move(remote), true);
}

}  // namespace kel::api
