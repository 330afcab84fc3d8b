// TLS material as PEM text, so users of the library need no OpenSSL types.
#pragma once

#include <string>

#include "internal/platform/netx/netx.hpp"

namespace kel::platform::modbus {

// A certificate chain (leaf first) with its private key, both PEM.
using TLSCertificate = platform::netx::TLSCertificate;

// Modbus/TCP Security role extension (Modbus/TCP Security Protocol Specification,
// 2018, section 6.4): its value is a DER UTF8String naming the client's role.
inline constexpr const char* kModbusRoleOID = "1.3.6.1.4.1.50316.802.1";

}  // namespace kel::platform::modbus
