// Plain HTTP connections: the session instantiated for a TCP stream.
#include "internal/api/transport/httpserver_session_read.hpp"
#include "internal/api/transport/httpserver_session_write.hpp"

namespace kel::api {

void ServePlain(const std::shared_ptr<HTTPServer::Shared>& sh, tcp::socket socket,
                std::shared_ptr<const Handler> handler, std::string remote) {
  session_detail::Serve(sh, beast::tcp_stream(std::move(socket)), std::move(handler),
                        std::move(remote), false);
}

}  // namespace kel::api
