// The fixed table of the protocols a machine may use, and the setting keys whose values
// are secrets (sealed at rest, hidden in views, dropped from exports). Built before any
// other code of the package runs and only read afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kel::model {

// How a device is reached.
inline constexpr std::string_view kTransportTCP = "tcp";            // IP address and port
inline constexpr std::string_view kTransportSerial = "serial";      // a serial line
inline constexpr std::string_view kTransportEndpoint = "endpoint";  // URL in setting "endpoint"

struct ProtocolInfo {
  std::string ID;
  std::string Transport;
  bool Items = false;                 // tags addressed by text; groups of kind "items" only
  bool UnitID = false;                // the protocol uses the unit id
  int64_t DefaultPort = 0;            // 0 = none
  std::vector<std::string> Settings;  // the keys the settings map may hold, in order
  bool ReadOnly = false;

  // Whether key is one of Settings.
  bool HasSetting(std::string_view key) const;

  bool operator==(const ProtocolInfo&) const = default;
};

// The row of a protocol id; null when the table has none.
const ProtocolInfo* Protocol(std::string_view id);
// All 14 rows in table order.
std::span<const ProtocolInfo> Protocols();
// The ids of the read-only protocols, sorted: "mtconnect", "rest".
std::vector<std::string> ReadOnlyProtocols();
// Whether a setting key holds a secret; exact comparison.
bool IsSecretSetting(std::string_view key);

}  // namespace kel::model
