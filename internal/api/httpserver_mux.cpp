// Connections over multiplexer streams (the remote-access tunnel): the HTTP session and
// the WebSocket connection instantiated for a mux stream, whose transport operations
// (close, half-close, Beast's teardown) are the overloads below.
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "internal/platform/mux/session.hpp"

namespace kel::mux {

inline void closeTransport(Stream& s) { s.Close(); }
inline void shutdownSend(Stream& s, boost::system::error_code& ec) {
  ec = {};
  s.CloseWrite();
}
inline void beast_close_socket(Stream& s) { s.Close(); }
// A tunnel stream's peer leaving is seen by the session's own reads: requests over the
// tunnel are not watched while their handler runs.
template <class Watching, class Gone>
void awaitPeerGone(Stream&, Watching, Gone) {}
inline void cancelPeerWatch(Stream&) {}

// The closing handshake's last step: nothing more is sent, and the stream is done.
inline void teardown(boost::beast::role_type, Stream& s, boost::system::error_code& ec) {
  ec = {};
  s.Close();
}
template <class Handler>
void async_teardown(boost::beast::role_type, Stream& s, Handler&& h) {
  s.Close();
  net::post(s.get_executor(), [h = std::forward<Handler>(h)]() mutable {
    std::move(h)(boost::system::error_code());
  });
}

}  // namespace kel::mux

#include "internal/api/httpserver_session_read.hpp"
#include "internal/api/httpserver_session_write.hpp"
#include "internal/api/httpserver_ws_accept.hpp"
#include "internal/api/httpserver_ws_io.hpp"

namespace kel::api {

void HTTPServer::Adopt(mux::Stream stream, std::shared_ptr<const Handler> handler) {
  session_detail::Serve(sh_, std::move(stream), std::move(handler), "0.0.0.0:0", false);
}

}  // namespace kel::api
