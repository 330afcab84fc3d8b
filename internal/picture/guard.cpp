// The address table of the guard: the standard classes that never lead to the internet,
// the reserved ranges besides them, and the literal pairs a trial may let through.
#include "internal/picture/guard.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <optional>

#include "internal/core/iprange.hpp"

namespace kel::picture {
namespace {

// Refused ranges. IPv4 in IPv6 form (::ffff:a.b.c.d) is judged by the IPv4 rows.
constexpr std::array kRefused = {
    // loopback
    "127.0.0.0/8", "::1/128",
    // private
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",
    // link-local unicast and multicast
    "169.254.0.0/16", "fe80::/10", "224.0.0.0/24", "ff02::/16",
    // unspecified, and all of "this network" (RFC 791)
    "0.0.0.0/8", "::/128",
    // multicast
    "224.0.0.0/4", "ff00::/8",
    // shared address space, benchmarking, IETF protocol assignments, NAT64 (RFC 6598,
    // 2544, 6890, 6052, 8215)
    "100.64.0.0/10", "198.18.0.0/15", "192.0.0.0/24", "64:ff9b::/96", "64:ff9b:1::/48",
    // reserved and broadcast; 6to4 and Teredo, which carry IPv4 addresses inside
    "240.0.0.0/4", "2002::/16", "2001::/32"};

const std::vector<core::IPRange>& refusedRanges() {
  static const std::vector<core::IPRange> r = [] {
    std::vector<core::IPRange> out;
    for (const char* s : kRefused) out.push_back(*core::ParseIPRange(s));
    return out;
  }();
  return r;
}

struct literal {
  int family = 0;
  uint8_t addr[16] = {};
};

std::optional<literal> parseLiteral(std::string_view host) {
  if (host.empty() || host.size() > 64) return std::nullopt;
  const std::string h(host);
  literal l;
  if (inet_pton(AF_INET, h.c_str(), l.addr) == 1) {
    l.family = AF_INET;
    return l;
  }
  if (inet_pton(AF_INET6, h.c_str(), l.addr) == 1) {
    l.family = AF_INET6;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(l.addr, kMapped, 12) == 0) {
      std::memmove(l.addr, l.addr + 12, 4);
      std::memset(l.addr + 4, 0, 12);
      l.family = AF_INET;
    }
    return l;
  }
  return std::nullopt;
}

struct hostPort {
  std::string host, port;
};

Result<hostPort> splitHostPort(std::string_view a) {
  auto bad = [&](const char* why) { return Err::Newf("address {}: {}", a, why); };
  hostPort hp;
  if (a.starts_with("[")) {
    const size_t rb = a.find(']');
    if (rb == std::string_view::npos) return bad("missing ']' in address");
    if (rb + 1 >= a.size() || a[rb + 1] != ':') return bad("missing port in address");
    hp.host = a.substr(1, rb - 1);
    hp.port = a.substr(rb + 2);
  } else {
    const size_t c = a.rfind(':');
    if (c == std::string_view::npos) return bad("missing port in address");
    if (a.find(':') != c) return bad("too many colons in address");
    hp.host = a.substr(0, c);
    hp.port = a.substr(c + 1);
  }
  return hp;
}

}  // namespace

std::string GuardRefusal::Text() const { return "address " + host + " is not on the internet"; }

kel::Err refuseAddress(std::string host) { return Err::Of(GuardRefusal(std::move(host))); }

bool isPublicAddress(std::string_view host) {
  auto l = parseLiteral(host);
  if (!l) return false;
  for (const auto& r : refusedRanges())
    if (r.Contains(l->family, l->addr)) return false;
  return true;
}

kel::Err publicOnly(std::string_view, std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.err();
  if (!isPublicAddress(hp->host)) return refuseAddress(hp->host);
  return {};
}

Policy publicOnlyPlus(std::vector<std::string> allowed) {
  struct pair {
    literal addr;
    std::string port;
  };
  std::vector<pair> pairs;
  for (const auto& a : allowed) {
    auto hp = splitHostPort(a);
    if (!hp) continue;
    auto l = parseLiteral(hp->host);
    if (!l || hp->port.empty()) continue;
    pairs.push_back({*l, hp->port});
  }
  return [pairs = std::move(pairs)](std::string_view network, std::string_view address) {
    if (!pairs.empty()) {
      if (auto hp = splitHostPort(address)) {
        if (auto l = parseLiteral(hp->host)) {
          for (const auto& p : pairs)
            if (p.port == hp->port && p.addr.family == l->family &&
                std::memcmp(p.addr.addr, l->addr, 16) == 0)
              return kel::Err();
        }
      }
    }
    return publicOnly(network, address);
  };
}

}  // namespace kel::picture
