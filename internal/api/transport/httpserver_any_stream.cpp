// The writing steps of HTTPS and tunnel connections (httpserver_session_write.hpp), instantiated
// for AnyStream apart from the rest of the session, streamed answers, to keep each unit quick.
#include "internal/api/transport/httpserver_session_write.hpp"

namespace kel::api::session_detail {

template void Session<AnyStream>::sendPiece(
    int, std::string_view, const std::shared_ptr<std::promise<beast::error_code>>&);

}  // namespace kel::api::session_detail
