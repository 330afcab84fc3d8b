// Network discovery: a subnet expanded into host addresses, and one harmless read-only
// question per host on the well-known port of each supported protocol. A host that
// answers in the protocol's own form is reported; nothing is written and nothing kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::discovery {

// One finding. JSON keys: ip, port, protocol, detail (left out when empty).
struct Device {
  std::string IP;
  int64_t Port = 0;
  std::string Protocol;
  std::string Detail;

  bool operator==(const Device&) const = default;
};

// What a check answers: the detail text, or an error when the host does not speak the
// protocol (the texts never reach a user). addr is host:port; dial opens every
// connection the check makes.
using CheckFunc = std::function<Result<std::string>(
    const core::Context& ctx, const platform::netx::DialFunc& dial, const std::string& addr,
    core::Duration timeout)>;

struct Probe {
  std::string Protocol;
  int64_t Port = 0;
  CheckFunc Check;
};

struct Options {
  core::Duration Timeout{0};      // connect time-out of one probe; <= 0: 400 ms
  int Concurrency = 0;            // probe tasks; <= 0: 64
  std::vector<Probe> Probes;      // empty: DefaultProbes()
  platform::netx::DialFunc Dial;  // empty: platform::netx::DialTCP
};

inline constexpr core::Duration kDefaultTimeout = std::chrono::milliseconds(400);
inline constexpr int kDefaultConcurrency = 64;
inline constexpr int kMaxAddresses = 1024;

// modbus_tcp 502, s7 102, logix 44818, opcua 4840, melsec 5007, fins 9600, iec104 2404,
// ads 48898, in that order.
std::vector<Probe> DefaultProbes();

// The host addresses of an IPv4 CIDR subnet, ascending. Refusals: "enter a subnet such
// as 192.168.1.0/24", "only IPv4 subnets can be scanned", "that subnet is too large:
// scan at most 1024 addresses (/22)".
Result<std::vector<std::string>> Hosts(std::string_view subnet);

// Every probe against every host; the findings sorted by numeric address, then port.
// Never fails: silent hosts are simply absent. Stops handing out work when ctx ends and
// returns what was found so far.
std::vector<Device> Scan(const core::Context& ctx, const std::vector<std::string>& hosts,
                         Options opt);

// [{"ip", "port", "protocol", "detail"?}, ...]; [] when empty.
void WriteJSON(core::JsonWriter& w, std::span<const Device> devices);

// --- The steps of a TCP probe (exposed for tests) ---

// Connects within timeout, then bounds the whole connection by now + 2 x timeout.
Result<std::unique_ptr<platform::netx::Conn>> dial(const core::Context& ctx,
                                                   const platform::netx::DialFunc& dial,
                                                   const std::string& addr, core::Duration timeout);
// Writes request, then one read of at least one byte into a buffer of bufSize bytes.
Result<std::string> exchange(platform::netx::Conn& c, std::span<const uint8_t> request,
                             size_t bufSize);

// A probe of hand-made bytes: the request, the answer buffer, and the acceptance rule
// (the detail, or an error for a foreign answer).
struct ByteProbe {
  std::string_view Protocol;
  int64_t Port;
  std::span<const uint8_t> Request;
  size_t Buffer;
  Result<std::string> (*Accept)(std::string_view answer);
};
// The seven byte probes, in the order of the default list (OPC UA has none).
std::span<const ByteProbe> ByteProbes();

// The objects of a Read Device Identification answer joined by one space; "Modbus TCP"
// when none can be taken.
std::string modbusIdentity(std::string_view answer);

// GetEndpoints under 2 x timeout: the first endpoint's application name, "OPC UA
// server" when it is empty.
Result<std::string> checkOPCUA(const core::Context& ctx, const platform::netx::DialFunc& dial,
                               const std::string& addr, core::Duration timeout);

}  // namespace kel::discovery
