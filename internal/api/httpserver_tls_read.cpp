// The reading steps of HTTPS connections (httpserver_session_read.hpp), instantiated
// for the TLS stream apart from the rest of the session to keep each unit quick.
#include "internal/api/httpserver_session_read.hpp"

namespace kel::api::session_detail {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;
template void Session<TLSStream>::Run();
template void Session<TLSStream>::awaitNext();
template void Session<TLSStream>::readHeader();
template void Session<TLSStream>::onHeader(beast::error_code);
template void Session<TLSStream>::readBody();

}  // namespace kel::api::session_detail
