// The fuzz entry point of the server's chunk and request handling: the input is the
// byte stream of one fresh connection (HEL, OPN, MSG, ...) to a fresh server with a
// None endpoint; whatever comes back is read until the server closes or goes quiet.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include "internal/platform/opcua/server.hpp"

namespace kel::platform::opcua {

int ServerFuzzOne(const uint8_t* data, size_t size) {
  namespace asio = boost::asio;
  ServerConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = 0;
  cfg.Threads = 1;
  auto srv = Server::New(cfg);
  if (!srv || (*srv)->Start(core::Context::Background())) return 0;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), (*srv)->Port()}, ec);
  if (ec) return 0;
  timeval tv{0, 200000};  // a server that says nothing more within 200 ms is done
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(sock, asio::buffer(data, size), ec);
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  char buf[65536];
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  sock.close(ec);
  (*srv)->Close();
  return 0;
}

}  // namespace kel::platform::opcua
