// Asking a server for its endpoints over a secure channel with security policy None
// (HEL/ACK, OpenSecureChannel, GetEndpoints, CloseSecureChannel).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/netx/netx.hpp"
#include "internal/platform/opcua/types.hpp"

namespace kel::platform::opcua {

inline constexpr std::string_view kSecurityPolicyNone =
    "http://opcfoundation.org/UA/SecurityPolicy#None";

// host:port of an "opc.tcp://host[:port][/path]" URL (port 4840 when absent).
Result<std::string> HostPort(std::string_view url);

// The endpoints of the server at url. connectTimeout bounds the TCP connect; the rest
// runs until ctx's deadline (10 s without one). dial opens the connection (empty:
// platform::netx::DialTCP). A refusal of the server is a StatusError.
Result<std::vector<EndpointDescription>> GetEndpoints(const core::Context& ctx,
                                                      std::string_view url,
                                                      core::Duration connectTimeout,
                                                      const platform::netx::DialFunc& dial = {});

// The body of a GetEndpointsResponse after its type id (exposed for tests).
Result<std::vector<EndpointDescription>> decodeEndpoints(std::string_view body);

}  // namespace kel::platform::opcua
