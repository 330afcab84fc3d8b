// The connect-time guard of the picture clients: every address a picture request
// connects to (each address of a name, each redirect target, the proxy) must be a public
// internet address, so a picture address can never reach the plant network.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::picture {

// Decides on one connection before it is opened. network is "tcp4" or "tcp6"; address is
// the literal "ip:port" ("[ip]:port" for IPv6). No error: the connection may be opened.
// Called on the requesting thread, for many requests at once.
using Policy = std::function<kel::Err(std::string_view network, std::string_view address)>;

// The guard's refusal; its text is "address <host> is not on the internet".
struct GuardRefusal final : ErrorValue {
  std::string host;
  explicit GuardRefusal(std::string h) : host(std::move(h)) {}
  std::string Text() const override;
};
// The refusal of host, as the guard reports it.
kel::Err refuseAddress(std::string host);

// Whether the literal address (IPv4 or IPv6, no port) is a public internet address:
// not loopback, private, link-local, unspecified, multicast or in a reserved range; an
// IPv4 address in IPv6 form is judged as IPv4. False for anything that is not an address.
bool isPublicAddress(std::string_view host);

// The default policy: refuses every host:port whose host is not a public address, and a
// malformed address with the reason it does not split.
kel::Err publicOnly(std::string_view network, std::string_view address);

// publicOnly, except for these exact "ip:port" pairs (trials against local fakes). The
// caller has checked the pairs; one that does not parse matches nothing.
Policy publicOnlyPlus(std::vector<std::string> allowed);

}  // namespace kel::picture
