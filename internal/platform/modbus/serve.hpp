// The server's dispatcher: checks one request PDU against the table of its function
// code and answers it through the handler. Pure apart from the handler calls.
#pragma once

#include <string>

#include "internal/core/err.hpp"
#include "internal/platform/modbus/logger.hpp"
#include "internal/platform/modbus/pdu.hpp"

namespace kel::platform::modbus {

class RequestHandler;

struct ClientInfo {
  std::string addr;
  std::string role;
};

// The response (normal or exception) to req; ErrProtocolError() when req is
// malformed or the handler asked to drop the link (the caller closes it).
Result<Pdu> ServeRequest(const Pdu& req, RequestHandler& handler, const ClientInfo& client,
                         const Logger& log);

}  // namespace kel::platform::modbus
