// The server's application instance certificate, kept in the data folder.
#include <boost/asio/ip/address.hpp>

#include "internal/uaserver/server.hpp"

namespace kel::uaserver {

Result<platform::opcua::CertPair> certificate(const std::string& dir, const std::string& host) {
  platform::opcua::CertSpec spec;
  spec.CommonName = "Kelvanor OPC UA server";
  spec.Organization = "Tolvane";
  spec.Uri = "urn:tolvane:server";
  // host is listed as a DNS name even when it is an address.
  spec.Dns = {platform::opcua::HostName(), "localhost", host};
  boost::system::error_code ec;
  // The overload with ec reports a host that is not an address literal instead of throwing. Only a
  // literal is added to the IP entries as well.
  boost::asio::ip::make_address(host, ec);
  if (!ec) spec.Ips = {host};
  spec.ExtendedKeyUsage = "clientAuth,serverAuth";
  spec.Bits = 2048;
  spec.Years = 20;
  return platform::opcua::LoadOrMakePair(dir, "opcua-server.crt", "opcua-server.key", spec);
}

}  // namespace kel::uaserver
