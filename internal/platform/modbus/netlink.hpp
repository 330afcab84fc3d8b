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

namespace kel::platform::modbus {

// DialTCP: TCP links have Nagle off. DialUDP: a connected UDP socket seen as a byte
// stream. DialTLS: TCP plus a TLS 1.2+ client handshake, all within the limit.
using platform::netx::DialTCP;
using platform::netx::DialTLS;
using platform::netx::DialUDP;

// Server-side TLS settings, built once per server.
using platform::netx::NewTLSServerContext;
using platform::netx::TLSServerContext;

// Runs the server handshake on an accepted TCP link, in place, within limit; client
// certificates are required and verified against the server's client CAs. Returns the
// Modbus role of the client's certificate (empty when it names none usably).
Result<std::string> ServerTLSHandshake(Link& tcp, const std::shared_ptr<TLSServerContext>& tls,
                                       core::Duration limit, const Logger& log);

// The Modbus role in a client certificate (DER); empty when it names none usably.
std::string RoleOfCertificate(const std::string& der, const Logger& log);

using platform::netx::ErrListenerClosed;
using platform::netx::Listener;
using platform::netx::SplitHostPort;

}  // namespace kel::platform::modbus
