// HTTPS connections and those of the remote-access tunnel: the session instantiated for
// AnyStream, kept apart from the plain one, and its reading and writing steps in units
// of their own (httpserver_any_read.cpp, httpserver_any_write.cpp, ...), so that each
// compiles quickly.
#include "internal/api/transport/httpserver_session.hpp"
#include "internal/platform/mux/session.hpp"

namespace kel::api {

void ServeTLS(const std::shared_ptr<HTTPServer::Shared>& sh, tcp::socket socket, ssl::context& tls,
              std::shared_ptr<const Handler> handler, std::string remote) {
  session_detail::Serve(sh, NewTLSStream(std::move(socket), tls), std::move(handler),
                        std::move(remote), true);
}

void HTTPServer::Adopt(platform::mux::Stream stream, std::shared_ptr<const Handler> handler) {
  session_detail::Serve(sh_, NewTunnelStream(std::move(stream)), std::move(handler), "0.0.0.0:0",
                        false);
}

}  // namespace kel::api
