// The reading steps of HTTPS and tunnel connections (httpserver_session_read.hpp), instantiated
// for AnyStream apart from the rest of the session to keep each unit quick.
#include "internal/api/transport/httpserver_session_read.hpp"

namespace kel::api::session_detail {

template void Session<AnyStream>::Run();
template void Session<AnyStream>::awaitNext();
template void Session<AnyStream>::readHeader();
template void Session<AnyStream>::onHeader(beast::error_code);
template void Session<AnyStream>::readBody();

}  // namespace kel::api::session_detail
