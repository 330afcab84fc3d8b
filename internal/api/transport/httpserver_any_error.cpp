// The writing steps of HTTPS and tunnel connections (httpserver_session_write.hpp), instantiated
// for AnyStream apart from the rest of the session, the socket layer's own errors, to keep
// each unit quick.
#include "internal/api/transport/httpserver_session_write.hpp"

namespace kel::api::session_detail {

template void Session<AnyStream>::plainError(int, bool);

}  // namespace kel::api::session_detail
