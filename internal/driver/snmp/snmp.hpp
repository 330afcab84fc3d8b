// The SNMP item driver: single objects of SNMP agents (versions 1, 2c and 3) read and
// written by OID over UDP, and the objects of a subtree listed for browsing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"
#include "internal/driver/registry.hpp"

namespace kel::driver::snmp {

const Protocol& Record();

// Registers "snmp" with its factory and address check.
kel::Err Register(Registry& registry);

// A tag address to its OID with exactly one leading ".".
Result<std::string> Parse(std::string_view address);

// Checks the settings (no network traffic) and makes the driver; it is also a Browser.
Result<std::unique_ptr<Driver>> New(const MachineConfig& cfg);

}  // namespace kel::driver::snmp
