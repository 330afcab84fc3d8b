// The OPC UA client's first service: asking a server for its endpoints over a secure
// channel with security policy None (HEL/ACK, OpenSecureChannel, GetEndpoints,
// CloseSecureChannel).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/netx/netx.hpp"
#include "internal/platform/opcua/binary.hpp"

namespace kel::opcua {

struct ApplicationDescription {
  std::string ApplicationUri;
  std::string ProductUri;
  LocalizedText ApplicationName;
  uint32_t ApplicationType = 0;  // 0 server, 1 client, 2 both, 3 discovery server
  std::string GatewayServerUri;
  std::string DiscoveryProfileUri;
  std::vector<std::string> DiscoveryUrls;
};

struct UserTokenPolicy {
  std::string PolicyId;
  uint32_t TokenType = 0;  // 0 anonymous, 1 user name, 2 certificate, 3 issued token
  std::string IssuedTokenType;
  std::string IssuerEndpointUrl;
  std::string SecurityPolicyUri;
};

struct EndpointDescription {
  std::string EndpointUrl;
  ApplicationDescription Server;
  std::string ServerCertificate;  // DER
  uint32_t SecurityMode = 0;      // 1 none, 2 sign, 3 sign and encrypt
  std::string SecurityPolicyUri;
  std::vector<UserTokenPolicy> UserIdentityTokens;
  std::string TransportProfileUri;
  uint8_t SecurityLevel = 0;
};

inline constexpr std::string_view kSecurityPolicyNone =
    "http://opcfoundation.org/UA/SecurityPolicy#None";

// host:port of an "opc.tcp://host[:port][/path]" URL (port 4840 when absent).
Result<std::string> HostPort(std::string_view url);

// The endpoints of the server at url. connectTimeout bounds the TCP connect; the rest
// runs until ctx's deadline (10 s without one). dial opens the connection (empty:
// netx::DialTCP). A refusal of the server is a StatusError.
Result<std::vector<EndpointDescription>> GetEndpoints(const core::Context& ctx,
                                                      std::string_view url,
                                                      core::Duration connectTimeout,
                                                      const netx::DialFunc& dial = {});

// The body of a GetEndpointsResponse after its type id (exposed for tests).
Result<std::vector<EndpointDescription>> decodeEndpoints(std::string_view body);

}  // namespace kel::opcua
