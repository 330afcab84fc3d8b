/*
 * Answers questions about protocols and setting keys from one constant table and one short list of
 * secret keys. Lookups scan from the front and compare text exactly, which is enough for so few
 * rows. Protocol and Protocols hand out a pointer and a view into the table itself; it is not
 * changed after it is built, so they stay valid while the program runs normally.
 */
#include "internal/model/protocol.hpp"

#include <algorithm>
#include <array>

namespace kel::model {

namespace {

// A function-local static: built on first use, safely even when that use is concurrent.
const std::vector<ProtocolInfo>& table() {
  // The values go by position: id, transport, Items, UnitID, port, settings, ReadOnly. Items and
  // UnitID are neighbouring bools, so swapping them still compiles. Endpoint rows have port 0 and
  // "endpoint" as their first setting.
  static const std::vector<ProtocolInfo> t = {
      {"modbus_tcp", "tcp", false, true, 502, {}, false},
      {"modbus_rtu_tcp", "tcp", false, true, 502, {}, false},
      {"modbus_rtu",
       "serial",
       false,
       true,
       0,
       {"serialPort", "baud", "dataBits", "parity", "stopBits"},
       false},
      {"s7", "tcp", true, false, 102, {"rack", "slot"}, false},
      {"opcua",
       "endpoint",
       true,
       false,
       0,
       {"endpoint", "securityPolicy", "securityMode", "username", "password", "subscribe",
        "serverThumbprint"},
       false},
      {"logix", "tcp", true, false, 44818, {"path"}, false},
      {"melsec", "tcp", true, false, 5007, {"network", "station"}, false},
      {"fins", "tcp", true, false, 9600, {"destNode", "srcNode"}, false},
      {"mqtt",
       "endpoint",
       true,
       false,
       0,
       {"endpoint", "username", "password", "clientId", "sparkplug"},
       false},
      {"snmp",
       "tcp",
       true,
       false,
       161,
       {"version", "community", "username", "authProtocol", "authPassword", "privProtocol",
        "privPassword"},
       false},
      {"mtconnect", "endpoint", true, false, 0, {"endpoint"}, true},
      {"rest",
       "endpoint",
       true,
       false,
       0,
       {"endpoint", "authType", "username", "password", "token", "apiKeyHeader", "apiKey",
        "headers"},
       true},
      {"ads", "tcp", true, false, 48898, {"amsNetId", "amsPort", "sourceNetId"}, false},
      {"iec104", "tcp", true, false, 2404, {"commonAddress"}, false},
  };
  return t;
}

// The count must match the list. With a count above the number of keys, the spare entries would be
// empty views, and IsSecretSetting("") would turn true.
constexpr std::array<std::string_view, 7> kSecretKeys = {
    "password", "token", "apiKey", "authPassword", "privPassword", "community", "headers"};

}  // namespace

bool ProtocolInfo::HasSetting(std::string_view key) const {
  return std::find(Settings.begin(), Settings.end(), key) != Settings.end();
}

const ProtocolInfo* Protocol(std::string_view id) {
  // The loop variable has to be a reference: the address of a copy would dangle after the return.
  for (const auto& p : table())
    if (p.ID == id) return &p;
  return nullptr;
}

std::span<const ProtocolInfo> Protocols() { return table(); }

std::vector<std::string> ReadOnlyProtocols() {
  std::vector<std::string> ids;
  for (const auto& p : table())
    if (p.ReadOnly) ids.push_back(p.ID);
  // Sorting keeps the result independent of the order of the rows.
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool IsSecretSetting(std::string_view key) {
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end();
}

}  // namespace kel::model
