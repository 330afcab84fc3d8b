// The serial adapter: a platform serial port as a Link. Reads poll the port in 10 ms
// steps until the link's deadline, which then fails with "request timed out".
#pragma once

#include <memory>
#include <string>

#include "internal/core/err.hpp"
#include "internal/platform/modbus/link.hpp"

namespace kel::platform::modbus {

struct SerialPortConfig {
  std::string Device;
  unsigned Speed = 0;
  unsigned DataBits = 0;
  unsigned Parity = 0;  // 0 none, 1 even, 2 odd; other values read as none
  unsigned StopBits = 0;
};

Result<std::unique_ptr<Link>> OpenSerialLink(const SerialPortConfig& conf);

}  // namespace kel::platform::modbus
