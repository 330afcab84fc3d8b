// The writing steps of HTTPS connections (httpserver_session_write.hpp), instantiated
// for the TLS stream apart from the rest of the session, whole answers, to keep each unit quick.
#include "internal/api/httpserver_session_write.hpp"

namespace kel::api::session_detail {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;
template void Session<TLSStream>::writeResponse();
template void Session<TLSStream>::finishStream();

}  // namespace kel::api::session_detail
