// Transports: one request/response exchange over a framed link. The MBAP transport
// serves both sides (client exchanges, server request/response); the RTU transport is
// a client only and keeps the line's inter-frame timing.
#pragma once

#include <memory>
#include <string>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/modbus/link.hpp"
#include "internal/platform/modbus/logger.hpp"
#include "internal/platform/modbus/pdu.hpp"

namespace kel::platform::modbus {

// Serves one caller at a time; only Link().Interrupt may come from another thread.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Err Close() = 0;
  // Client side: sends req and returns the matching response.
  virtual Result<Pdu> ExecuteRequest(const Pdu& req) = 0;
  // Server side: waits (up to the transport's time-out) for the next request.
  virtual Result<Pdu> ReadRequest() = 0;
  // Server side: answers the request last read.
  virtual Err WriteResponse(const Pdu& res) = 0;
  virtual platform::modbus::Link& Link() = 0;
};

// MBAP over a stream (TCP, TLS or the UDP adapter); logs as "tcp-transport(<peer>)"
// with the link's remote address.
std::unique_ptr<Transport> NewTCPTransport(std::unique_ptr<platform::modbus::Link> link,
                                           core::Duration timeout, LogSink sink);
// RTU over a serial port, or tunnelled over TCP or UDP. addr is the text after "://" of
// the client URL; speed (> 0) sets the character timing.
std::unique_ptr<Transport> NewRTUTransport(std::unique_ptr<platform::modbus::Link> link,
                                           const std::string& addr, unsigned speed,
                                           core::Duration timeout, LogSink sink,
                                           const core::Clock& clock = core::RealClock());

}  // namespace kel::platform::modbus
