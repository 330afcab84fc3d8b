// The writing steps of HTTPS and tunnel connections (httpserver_session_write.hpp), instantiated
// for AnyStream apart from the rest of the session, whole answers, to keep each unit quick.
#include "internal/api/transport/httpserver_session_write.hpp"

namespace kel::api::session_detail {

template void Session<AnyStream>::writeResponse();
template void Session<AnyStream>::finishStream();

}  // namespace kel::api::session_detail
