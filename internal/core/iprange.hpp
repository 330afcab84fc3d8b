// An IP address or a CIDR range ("10.0.0.0/8", "fd00::/8", "192.168.1.20"), as allow-lists
// in the configuration name them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::core {

struct IPRange {
  int family = 0;         // AF_INET or AF_INET6
  uint8_t addr[16] = {};  // network byte order; the first 4 bytes for IPv4
  int bits = 0;           // prefix length; the full width for a single address

  // Whether an address of the same family (raw bytes as above) lies in the range.
  bool Contains(int family, const uint8_t* a) const;
};

// None when text is neither an address nor an address with a prefix in range.
std::optional<IPRange> ParseIPRange(std::string_view text);

}  // namespace kel::core
