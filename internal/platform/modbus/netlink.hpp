// Network links of the library: the platform's blocking connections (netx), plus the
// Modbus role that a TLS client's certificate carries.
#pragma once

#include <memory>
#include <string>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/modbus/link.hpp"
#include "internal/platform/modbus/logger.hpp"
#include "internal/platform/modbus/tls.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::modbus {

// DialTCP: TCP links have Nagle off. DialUDP: a connected UDP socket seen as a byte
// stream. DialTLS: TCP plus a TLS 1.2+ client handshake, all within the limit.
using netx::DialTCP;
using netx::DialTLS;
using netx::DialUDP;

// Server-side TLS settings, built once per server.
using netx::NewTLSServerContext;
using netx::TLSServerContext;

// Runs the server handshake on an accepted TCP link, in place, within limit; client
// certificates are required and verified against the server's client CAs. Returns the
// Modbus role of the client's certificate (empty when it names none usably).
Result<std::string> ServerTLSHandshake(Link& tcp, const std::shared_ptr<TLSServerContext>& tls,
                                       core::Duration limit, const Logger& log);

// The Modbus role in a client certificate (DER); empty when it names none usably.
std::string RoleOfCertificate(const std::string& der, const Logger& log);

using netx::ErrListenerClosed;
using netx::Listener;
using netx::SplitHostPort;

}  // namespace kel::modbus
